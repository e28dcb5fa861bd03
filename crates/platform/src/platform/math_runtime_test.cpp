#include "platform/math_runtime.h"

#include <math.h>

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

namespace qv {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The loaded functions are the runtime's own sinf and cosf: over the arguments the micro-benchmark
// uses, every result is bit for bit that of the functions this test links. The linked ones are
// called through volatile pointers, so that the compiler cannot fold them into constants of its
// own rounding.
TEST(MathRuntime, ResultsAreTheRuntimesSineAndCosine) {
  const Result<MathRuntime>& loaded = math_runtime();
  ASSERT_TRUE(loaded.ok()) << loaded.error().report();
  const MathRuntime& math = loaded.value();
  float (*volatile linked_sinf)(float) = &::sinf;
  float (*volatile linked_cosf)(float) = &::cosf;

  EXPECT_EQ(bits(math.sinf(0.0f)), bits(0.0f));
  EXPECT_EQ(bits(math.cosf(0.0f)), bits(1.0f));
  for (int i = 0; i < 512; ++i) {
    const float x = static_cast<float>(i);
    ASSERT_EQ(bits(math.sinf(x)), bits(linked_sinf(x))) << "sinf(" << i << ")";
    ASSERT_EQ(bits(math.cosf(-x)), bits(linked_cosf(-x))) << "cosf(" << -i << ")";
  }
  float ours = 1.0f, linked = 1.0f;
  for (int step = 0; step < 128; ++step) {
    ours = math.cosf(ours * 1.0001f);
    linked = linked_cosf(linked * 1.0001f);
    ASSERT_EQ(bits(ours), bits(linked)) << "cosine chain step " << step;
  }
  // Loaded once: later calls answer with the same functions.
  EXPECT_EQ(&math_runtime(), &loaded);
}

}  // namespace
}  // namespace qv
