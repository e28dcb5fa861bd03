#ifndef QV_BASE_ASCII_TEXT_H_
#define QV_BASE_ASCII_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Text rules that look at ASCII alone: decimal numbers, letter case, padding, quoting. Pure
// functions that never consult the C library's locale, so every platform reads and writes the
// same bytes.

// Why a text did not read as a decimal number.
enum class DecimalFault {
  None,
  Empty,         // the text is empty
  InvalidDigit,  // a sign alone, or a character other than a digit after the optional sign
  TooLarge,      // every character a digit, but the value does not fit in 64 bits
};

// The reading of `text` as an unsigned 64-bit decimal number: an optional single plus sign, then
// one or more ASCII digits whose value fits in 64 bits, and nothing else. `value` holds the
// number exactly when `fault` is None. A character that is not a digit wins over a value that is
// too large, wherever it stands ("99999999999999999999x" is InvalidDigit).
struct DecimalReading {
  std::uint64_t value = 0;
  DecimalFault fault = DecimalFault::None;
};
DecimalReading read_decimal_u64(std::string_view text);

// The ASCII classes, whatever the locale.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `c` with A to Z mapped to a to z; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the two texts have the same length and are equal with ASCII letter case ignored.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, ASCII letter case ignored.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// `text` followed by spaces up to `width` bytes; unchanged when it is that long already.
std::string pad_right(std::string_view text, std::size_t width);

// `text` between single quotes, as a message names a value it was given ("unexpected argument
// 'x' found"); nothing inside is escaped.
std::string single_quoted(std::string_view text);

}  // namespace qv

#endif  // QV_BASE_ASCII_TEXT_H_
