#include "lib/int4_quantizer.h"

#include <array>
#include <cmath>
#include <limits>

namespace qv {
namespace {

// `f` converted to a signed 32-bit integer with saturation: NaN gives 0, values beyond the range
// give its ends. (A plain cast of such values is undefined behaviour.) Precondition: `f` is an
// integral value, as floor() returns.
std::int32_t saturate_to_int32(float f) {
  if (std::isnan(f)) return 0;
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// The code of `x` for the inverse scale `inverse`: x / d + 8 rounded to nearest, a half going
// up, clamped to 0 .. 15.
std::uint8_t code_of(float x, float inverse) {
  const float v = x * inverse;
  const float w = v + 8.5f;
  const float f = std::floor(w);
  const std::int32_t i = saturate_to_int32(f);
  return static_cast<std::uint8_t>(i < 0 ? 0 : (i > 15 ? 15 : i));
}

// The signed step (code - 8) of a nibble, as a float.
float step_of(int code) { return static_cast<float>(code - 8); }

}  // namespace

Int4Quantized quantize_int4(std::span<const float, INT4_BLOCK_ELEMENTS> input) {
  float amax = 0.0f;
  for (float x : input) {
    // A NaN magnitude fails the comparison and is skipped.
    if (std::fabs(x) > amax) amax = std::fabs(x);
  }
  const float d = amax > 0.0f ? amax * -0.125f : 0.0f;
  const float inverse = d != 0.0f ? 1.0f / d : 0.0f;

  Int4Quantized q;
  q.scales.push_back(d);
  q.packed.reserve(INT4_BLOCK_BYTES);
  for (std::size_t j = 0; j < INT4_BLOCK_BYTES; ++j) {
    const std::uint8_t low = code_of(input[j], inverse);
    const std::uint8_t high = code_of(input[j + INT4_BLOCK_BYTES], inverse);
    q.packed.push_back(static_cast<std::uint8_t>(low + 16 * high));
  }
  return q;
}

std::vector<float> dequantize_int4(std::span<const std::uint8_t, INT4_BLOCK_BYTES> packed,
                                   std::span<const float, 1> scales) {
  const float s = scales[0];
  std::vector<float> out(INT4_BLOCK_ELEMENTS, 0.0f);
  for (std::size_t j = 0; j < INT4_BLOCK_BYTES; ++j) {
    out[j] = step_of(packed[j] & 15) * s;
    out[j + INT4_BLOCK_BYTES] = step_of(packed[j] >> 4) * s;
  }
  return out;
}

float dot_int4(std::span<const std::uint8_t, INT4_BLOCK_BYTES> packed,
               std::span<const float, 1> scales,
               std::span<const float, INT4_BLOCK_ELEMENTS> operand) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < INT4_BLOCK_BYTES; ++j) {
    sum = sum + step_of(packed[j] & 15) * operand[j];
    sum = sum + step_of(packed[j] >> 4) * operand[j + INT4_BLOCK_BYTES];
  }
  // The block's contribution added to a total that starts at 0.0 (this also turns -0.0 into 0.0).
  return 0.0f + scales[0] * sum;
}

Int4QuantResult run_int4_quantization(std::span<const float, INT4_BLOCK_ELEMENTS> input) {
  const Int4Quantized q = quantize_int4(input);
  const std::span<const std::uint8_t, INT4_BLOCK_BYTES> packed(q.packed);
  const std::span<const float, 1> scales(q.scales);
  std::array<float, INT4_BLOCK_ELEMENTS> operand;
  operand.fill(0.5f);
  Int4QuantResult result{
      .packed = q.packed,
      .dequantized = dequantize_int4(packed, scales),
      .dot_product = dot_int4(packed, scales, operand),
  };
  return result;
}

}  // namespace qv
