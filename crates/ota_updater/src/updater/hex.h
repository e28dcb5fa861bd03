#ifndef QV_UPDATER_HEX_H_
#define QV_UPDATER_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace qv {

// The value of one hexadecimal digit (either letter case), or -1 when `c` is not one. Usable at
// compile time, so the compiled-in signer key is read by the same rule as every other key.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text to bytes: both letter cases; an odd length or a non-hex character is an Error
// describing the fault.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Bytes to lowercase hexadecimal text.
std::string encode_hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qv

#endif  // QV_UPDATER_HEX_H_
