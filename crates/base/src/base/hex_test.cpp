#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qv {
namespace {

TEST(Hex, DecodesBothLetterCases) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"00", {0x00}},
      {"00ff7f80", {0x00, 0xff, 0x7f, 0x80}},
      {"ABcdEf", {0xab, 0xcd, 0xef}},
      {"0123456789abcdefABCDEF",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::uint8_t>> bytes = decode_hex(c.text);
    ASSERT_TRUE(bytes.ok()) << c.text << ": " << bytes.error().message();
    EXPECT_EQ(bytes.value(), c.bytes) << c.text;
  }
}

// The first fault found is described: an odd length before any character, then characters from
// the left.
TEST(Hex, DescribesTheFault) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"abc", "Odd number of digits"},
      {"0", "Odd number of digits"},
      {"zz1", "Odd number of digits"},
      {"012g", "Invalid character 'g' at position 3"},
      {"g0", "Invalid character 'g' at position 0"},
      {"0x12", "Invalid character 'x' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"ab\n0", "Invalid character byte 0x0a at position 2"},
      {"00\xc3\xa9", "Invalid character byte 0xc3 at position 2"},
      {std::string("0\0", 2), "Invalid character byte 0x00 at position 1"},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::uint8_t>> bytes = decode_hex(c.text);
    ASSERT_FALSE(bytes.ok()) << c.text;
    EXPECT_EQ(bytes.error().message(), c.message) << c.text;
  }
}

// The decoder runs at compile time too, as the signer key's build-time check needs.
constexpr bool decodes_at_compile_time() {
  std::array<std::uint8_t, 2> bytes{};
  return decode_hex_into("aB0z", bytes) == 3 && bytes[0] == 0xab &&
         decode_hex_into("aB01", bytes) == std::string_view::npos && bytes[1] == 0x01;
}
static_assert(decodes_at_compile_time());

TEST(Hex, EncodesLowercaseAndRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  const std::string text = encode_hex_lower(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(decode_hex(text).value(), all);
  EXPECT_EQ(encode_hex_lower({}), "");
}

}  // namespace
}  // namespace qv
