#include "lib/int4_quantizer.h"

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The bits of each value, every NaN (whatever its sign and payload) as the one pattern 0x7FC00000.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(f != f ? 0x7FC00000u : bits(f));
  return out;
}

using Block = std::array<float, 32>;

Block filled(float value) {
  Block b;
  b.fill(value);
  return b;
}

// A block of `background` with some elements replaced.
Block with(float background, std::initializer_list<std::pair<int, float>> elements) {
  Block b = filled(background);
  for (const auto& [index, value] : elements) b[static_cast<std::size_t>(index)] = value;
  return b;
}

// 16 bytes of `background` with some replaced.
std::vector<std::uint8_t> bytes(std::uint8_t background,
                                std::initializer_list<std::pair<int, std::uint8_t>> replaced = {}) {
  std::vector<std::uint8_t> b(16, background);
  for (const auto& [index, value] : replaced) b[static_cast<std::size_t>(index)] = value;
  return b;
}

std::vector<float> restored(float background, std::initializer_list<std::pair<int, float>> e = {}) {
  const Block b = with(background, e);
  return {b.begin(), b.end()};
}

constexpr float FLOAT_NAN = std::numeric_limits<float>::quiet_NaN();
constexpr float FLOAT_INFINITY = std::numeric_limits<float>::infinity();
// The scale of a block whose amax is the subnormal 1e-39.
constexpr float TINY_SCALE = 1e-39f * -0.125f;

TEST(Int4Quantizer, BlocksQuantiseRestoreAndMultiplyBitExactly) {
  struct Case {
    const char* name;
    Block input;
    float scale;
    std::vector<std::uint8_t> packed;
    std::vector<float> dequantized;
    float dot;
  };
  const Case cases[] = {
      // The quantize report's input: w is exactly 0.5, which floors to code 0.
      {"0.75", filled(0.75f), -0.09375f, bytes(0x00), restored(0.75f), 12.0f},
      // The demo's input: w is slightly above 0.5 and floors to 0 as well.
      {"0.85", filled(0.85f), -0.10625f, bytes(0x00), restored(0.85f), 13.6f},
      {"zeros", filled(0.0f), 0.0f, bytes(0x88), restored(0.0f), 0.0f},
      // Extremes +1 (code 0) and -1 (code 15, restored as -7/8); a half step rounds up, so
      // 0.0625 gets code 8 (restored as -0.0) and -0.0625 code 9.
      {"extremes", with(0.0f, {{0, 1.0f}, {16, -1.0f}, {1, 0.0625f}, {17, -0.0625f}}), -0.125f,
       bytes(0x88, {{0, 0xF0}, {1, 0x98}}),
       restored(-0.0f, {{0, 1.0f}, {16, -0.875f}, {17, -0.125f}}), 0.0f},
      // A NaN is skipped for amax and stored as code 0, so it is restored as +amax.
      {"nan", with(0.0f, {{0, 1.0f}, {5, FLOAT_NAN}}), -0.125f, bytes(0x88, {{0, 0x80}, {5, 0x80}}),
       restored(-0.0f, {{0, 1.0f}, {5, 1.0f}}), 1.0f},
      // An infinite element makes the scale -inf and its inverse -0.0: inf * -0.0 is NaN (code 0)
      // and the finite elements get code 8, which restore as 0 * -inf = NaN.
      {"infinity", with(0.5f, {{0, FLOAT_INFINITY}}), -FLOAT_INFINITY, bytes(0x88, {{0, 0x80}}),
       restored(FLOAT_NAN, {{0, FLOAT_INFINITY}}), FLOAT_INFINITY},
      // A subnormal amax: the inverse scale overflows to -inf, the codes saturate at both ends
      // of the int32 range before the clamp, and zeros (0 * -inf = NaN) get code 0.
      {"saturating", with(0.0f, {{0, 1e-39f}, {1, -1e-39f}}), TINY_SCALE, bytes(0x00, {{1, 0x0F}}),
       restored(-8.0f * TINY_SCALE, {{1, 7.0f * TINY_SCALE}}), 0.0f + TINY_SCALE * -120.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Int4Quantized q = quantize_int4(c.input);
    ASSERT_EQ(q.scales.size(), 1u);
    EXPECT_EQ(bits(q.scales[0]), bits(c.scale));
    EXPECT_EQ(q.packed, c.packed);

    const Int4QuantResult r = run_int4_quantization(c.input);
    EXPECT_EQ(r.packed, c.packed);
    EXPECT_EQ(bits(r.dequantized), bits(c.dequantized));
    EXPECT_EQ(bits(r.dot_product), bits(c.dot));
  }
}

TEST(Int4Quantizer, NaNLeavesTheScaleOfTheOtherElements) {
  const Int4Quantized plain = quantize_int4(filled(0.75f));
  Block b = filled(0.75f);
  b[3] = FLOAT_NAN;
  b[20] = -FLOAT_NAN;
  const Int4Quantized q = quantize_int4(b);
  EXPECT_EQ(bits(q.scales[0]), bits(plain.scales[0]));
  EXPECT_EQ(q.packed, plain.packed);  // every code 0, NaN included
}

TEST(Int4Quantizer, DotAccumulatesInByteOrder) {
  // Steps +1 on elements 0, 16 and 1, against operands 2^24, -2^24 and 1. In byte order
  // (e0, e16, e1, e17, ...) the big terms cancel before the 1 is added; summing the low nibbles
  // first would let 2^24 absorb the 1 and give 0.
  std::array<std::uint8_t, 16> packed;
  packed.fill(0x88);
  packed[0] = 0x99;
  packed[1] = 0x89;
  std::array<float, 32> a{};
  a[0] = 16777216.0f;
  a[16] = -16777216.0f;
  a[1] = 1.0f;
  EXPECT_EQ(bits(dot_int4(packed, std::array<float, 1>{1.0f}, a)), bits(1.0f));
  EXPECT_EQ(bits(dot_int4(packed, std::array<float, 1>{-0.5f}, a)), bits(-0.5f));
}

}  // namespace
}  // namespace qv
