#include "base/number_format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace qv {
namespace {

__extension__ using Uint128 = unsigned __int128;

// 10^n for n = 0 .. 19, the powers of ten below 2^64.
constexpr std::array<std::uint64_t, 20> POW10 = [] {
  std::array<std::uint64_t, 20> powers{};
  powers[0] = 1;
  for (std::size_t n = 1; n < powers.size(); ++n) powers[n] = powers[n - 1] * 10;
  return powers;
}();

// |value| * 10^decimals rounded to an integer, from the exact binary value, to nearest with ties
// to even: the digits of format_fixed, computed in integers. A finite double is m * 2^e exactly
// (m below 2^53), so the product m * 10^decimals (below 2^117) is exact in 128 bits, and the
// shift by e is exact or leaves a remainder that decides the rounding. Nullopt when the result
// does not fit in 64 bits, for more than 19 decimals, and for infinities and NaN.
std::optional<std::uint64_t> scaled_magnitude(double value, int decimals) {
  if (!std::isfinite(value) || decimals < 0 || decimals > 19) return std::nullopt;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = -1074;  // of a subnormal (or zero), whose mantissa has no implicit bit
  if (biased_exponent != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased_exponent - 1075;
  }
  const Uint128 product =
      static_cast<Uint128>(mantissa) * POW10[static_cast<std::size_t>(decimals)];
  if (exponent >= 0) {
    if (exponent >= 64 || (product >> (64 - exponent)) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(product << exponent);
  }
  const int shift = -exponent;
  // The product is below 2^117, so from a shift of 118 on it is below half a unit.
  if (shift >= 118) return 0;
  Uint128 quotient = product >> shift;
  const Uint128 remainder = product & ((Uint128{1} << shift) - 1);
  const Uint128 half = Uint128{1} << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
  if ((quotient >> 64) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(quotient);
}

}  // namespace

std::string format_fixed(double value, int decimals) {
  // Every figure of the reports takes the integer path: std::to_chars would give the same bytes,
  // but through the C++ runtime's general conversion and its tables of powers, tens of KiB of
  // code and data that a report touches for its first figure (page faults at start-up).
  if (const std::optional<std::uint64_t> scaled = scaled_magnitude(value, decimals)) {
    const std::uint64_t unit = POW10[static_cast<std::size_t>(decimals)];
    // A sign, the 20 digits of 2^64, a point and 19 decimals.
    char buf[48];
    char* p = buf;
    if (std::signbit(value)) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, *scaled / unit).ptr;
    if (decimals > 0) {
      *p++ = '.';
      // The fraction's digits, leading zeros included, written from the last.
      std::uint64_t fraction = *scaled % unit;
      for (int i = decimals; i > 0; --i) {
        p[i - 1] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      p += decimals;
    }
    return std::string(buf, p);
  }
  // Large enough for the 309 integer digits of DBL_MAX, a sign, a point and the decimals.
  char buf[400];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return "?";  // only for absurd precisions, which no report uses
  return std::string(buf, end);
}

std::string format_shortest(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest round-trip digits, from the scientific form "d[.ddd]e[+-]XX".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a float
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // The exponent's digits, read without the C library's strtol (and a string for it): a report
  // that formats a float then binds one C function fewer at start-up. from_chars takes no '+'.
  std::string_view exponent_text = sci.substr(e_pos + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  const float magnitude = std::fabs(value);
  if (magnitude < 1e-4f || magnitude >= 1e16f) {
    std::string text = sign;
    text += digits.front();
    if (digits.size() > 1) {
      text += '.';
      text.append(digits, 1);
    }
    text += 'e';
    text += std::to_string(exponent);
    return text;
  }

  // Fixed form: the point goes after digit number exponent + 1 (counting from 1).
  const int point = exponent + 1;
  std::string integer_part, fraction_part;
  if (point <= 0) {
    integer_part = "0";
    fraction_part = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    integer_part = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    integer_part = digits.substr(0, static_cast<std::size_t>(point));
    fraction_part = digits.substr(static_cast<std::size_t>(point));
  }
  if (fraction_part.empty()) fraction_part = "0";
  std::string text = sign;
  text.append(integer_part).append(".").append(fraction_part);
  return text;
}

std::string format_float_list(std::span<const float> values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += format_shortest(values[i]);
  }
  return text + "]";
}

std::string format_uint_list(std::span<const std::uint32_t> values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

}  // namespace qv
