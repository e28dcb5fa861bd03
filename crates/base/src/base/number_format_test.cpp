#include "base/number_format.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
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

// The cases where the conversion in integers carries, rounds at its limits or hands over to the
// general conversion.
TEST(FormatFixed, EdgesOfTheIntegerConversion) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  const Case cases[] = {
      {-0.0, 2, "-0.00"},
      {-0.125, 2, "-0.12"},  // exact tie, negative: to even
      {-0.001, 2, "-0.00"},  // the sign stays when the digits round to zero
      {9.9999, 2, "10.00"},  // the rounding carries into the integer part
      {0.995, 2, "0.99"},    // the binary value lies below the decimal tie
      {2.5, 0, "2"},         // no point without decimals; a tie to even
      {3.5, 0, "4"},
      {5e-324, 2, "0.00"},  // the smallest subnormal
      {0.5, 19, "0.5000000000000000000"},
      {1e-19, 19, "0.0000000000000000001"},
      {1.8e19, 0, "18000000000000000000"},                  // the largest figures in 64 bits
      {18446744073709549568.0, 0, "18446744073709549568"},  // the double just below 2^64
      {18446744073709551616.0, 0, "18446744073709551616"},  // 2^64: the general conversion
      {1.5, 20, "1.50000000000000000000"},                  // more decimals than 64 bits hold
      {123456789.0, 12, "123456789.000000000000"},          // 1.2e20 after scaling
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.expected) << c.value << " " << c.decimals;
  }
}

// The same bytes as the C++ runtime's conversion for doubles and floats of every magnitude the
// integer conversion takes and some it hands over, with 0 to 20 decimals.
TEST(FormatFixed, AgreesWithToChars) {
  std::mt19937_64 random(2026);
  for (int i = 0; i < 200000; ++i) {
    const int decimals = static_cast<int>(random() % 21);
    double value = 0;
    if (i % 2 == 0) {
      // A double between 2^-80 and 2^70, of either sign, with random mantissa bits.
      const std::uint64_t exponent = 1023 - 80 + random() % 150;
      const std::uint64_t bits =
          (random() & 0x800fffffffffffffull) | (exponent << 52);  // sign and mantissa kept
      value = std::bit_cast<double>(bits);
    } else {
      // A float between 2^-40 and 2^40, as the reports pass them.
      const std::uint32_t exponent = 127 - 40 + static_cast<std::uint32_t>(random() % 80);
      const std::uint32_t bits =
          (static_cast<std::uint32_t>(random()) & 0x807fffffu) | (exponent << 23);
      value = std::bit_cast<float>(bits);
    }
    char buf[400];
    const auto result =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    ASSERT_EQ(format_fixed(value, decimals), std::string(buf, result.ptr))
        << std::hexfloat << value << " with " << decimals << " decimals";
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
