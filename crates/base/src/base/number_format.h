#ifndef QV_BASE_NUMBER_FORMAT_H_
#define QV_BASE_NUMBER_FORMAT_H_

#include <cstdint>
#include <span>
#include <string>

namespace qv {

// The number forms of every report. Pure functions, identical bytes on every platform (they never
// go through the C library's printf or locale).

// `value` in fixed-point notation with exactly `decimals` digits after the point, rounded from
// the exact binary value to nearest with ties to even; never an exponent, no digit grouping.
// A float argument converts to double exactly, so the same rule holds for floats.
std::string format_fixed(double value, int decimals);

// A 32-bit float in its shortest form that reads back as the same float, with at least one digit
// after the point (1 shows as 1.0); magnitudes below 1e-4 (but not zero) and from 1e16 on are
// written in exponent form with a lower-case e and no plus sign (1e-5, 1.5e16).
std::string format_shortest(float value);

// "[a, b, c]" with each float in format_shortest form; "[]" when empty.
std::string format_float_list(std::span<const float> values);

// "[a, b, c]" with each number in plain decimal; "[]" when empty.
std::string format_uint_list(std::span<const std::uint32_t> values);

}  // namespace qv

#endif  // QV_BASE_NUMBER_FORMAT_H_
