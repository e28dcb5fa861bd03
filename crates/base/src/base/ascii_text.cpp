#include "base/ascii_text.h"

namespace qv {

DecimalReading read_decimal_u64(std::string_view text) {
  if (text.empty()) return {0, DecimalFault::Empty};
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return {0, DecimalFault::InvalidDigit};
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return {0, DecimalFault::InvalidDigit};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) too_large = true;
    value = value * 10 + digit;
  }
  if (too_large) return {0, DecimalFault::TooLarge};
  return {value, DecimalFault::None};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ignoring_ascii_case(a, b);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace qv
