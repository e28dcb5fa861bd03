#include "base/number_format.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(FormatFixed, RoundsTheExactBinaryValueToNearestEven) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  const Case cases[] = {
      {0.125, 2, "0.12"},  // exact tie: to even
      {0.375, 2, "0.38"},  // exact tie: to even
      {0.1, 2, "0.10"},
      {2.675, 2, "2.67"},                    // the binary value lies below the decimal tie
      {1234.5, 2, "1234.50"},                // no grouping
      {1e20, 1, "100000000000000000000.0"},  // never an exponent
      {0.0, 2, "0.00"},
      {3.2f, 2, "3.20"},
      {13.6f, 4, "13.6000"},
      {11.5f, 1, "11.5"},
      {41943.04, 2, "41943.04"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.expected) << c.value;
  }
}

TEST(FormatShortest, ShortestRoundTripWithAtLeastOneDecimal) {
  struct Case {
    float value;
    const char* expected;
  };
  const Case cases[] = {
      {0.75f, "0.75"},
      {1.0f, "1.0"},
      {0.85f, "0.85"},
      {-0.875f, "-0.875"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1e-5f, "1e-5"},
      {0.0001f, "0.0001"},
      {1.5e16f, "1.5e16"},
      {1e16f, "1e16"},
      {9999999999999998.0f, "1e16"},  // rounds to 1e16 as a float
      {123456.0f, "123456.0"},
      {0.1f, "0.1"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_shortest(c.value), c.expected) << c.value;
  }
}

TEST(FormatLists, BracketsAndCommaSpace) {
  const std::vector<float> floats = {0.75f, 1.0f, 1e-5f};
  EXPECT_EQ(format_float_list(floats), "[0.75, 1.0, 1e-5]");
  EXPECT_EQ(format_float_list({}), "[]");
  const std::vector<std::uint32_t> ids = {101, 102, 103, 104};
  EXPECT_EQ(format_uint_list(ids), "[101, 102, 103, 104]");
  EXPECT_EQ(format_uint_list({}), "[]");
}

}  // namespace
}  // namespace qv
