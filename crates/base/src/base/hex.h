#ifndef QV_BASE_HEX_H_
#define QV_BASE_HEX_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

// Hexadecimal text: the digits, written in lowercase, and read in either letter case. The
// constexpr parts serve the build-time check of the compiled-in signer key too, so that key is
// read by the same rule as every other.

// The sixteen digits in value order.
inline constexpr std::string_view HEX_DIGITS_LOWER = "0123456789abcdef";

// The value of one hexadecimal digit (either letter case), or -1 when `c` is not one.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the first 2 * out.size() characters of `text` into `out`, two digits a byte, high
// digit first. Returns the position of the first character that is not a hexadecimal digit
// (`out` is then partly written), or std::string_view::npos when every one is. Precondition:
// text.size() >= 2 * out.size().
constexpr std::size_t decode_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    if (high < 0) return 2 * i;
    const int low = hex_digit_value(text[2 * i + 1]);
    if (low < 0) return 2 * i + 1;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return std::string_view::npos;
}

// Hexadecimal text to bytes: both letter cases; an odd length or a non-hex character is an Error
// describing the fault.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Bytes to lowercase hexadecimal text.
std::string encode_hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qv

#endif  // QV_BASE_HEX_H_
