#ifndef QV_UPDATER_HEX_H_
#define QV_UPDATER_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace qv {

// Hexadecimal text to bytes: both letter cases; an odd length or a non-hex character is an Error
// describing the fault.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Bytes to lowercase hexadecimal text.
std::string encode_hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qv

#endif  // QV_UPDATER_HEX_H_
