#include "base/ascii_text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(AsciiText, ReadsDecimalNumbersAndNamesTheFault) {
  struct Case {
    std::string_view text;
    std::uint64_t value;
    DecimalFault fault;
  };
  const Case cases[] = {
      {"0", 0, DecimalFault::None},
      {"+7", 7, DecimalFault::None},
      {"007", 7, DecimalFault::None},
      {"18446744073709551615", UINT64_MAX, DecimalFault::None},
      {"", 0, DecimalFault::Empty},
      {"+", 0, DecimalFault::InvalidDigit},
      {"++7", 0, DecimalFault::InvalidDigit},
      {"-7", 0, DecimalFault::InvalidDigit},
      {" 7", 0, DecimalFault::InvalidDigit},
      {"7.0", 0, DecimalFault::InvalidDigit},
      {"\xEF\xBC\x97", 0, DecimalFault::InvalidDigit},  // a full-width digit seven
      {"18446744073709551616", 0, DecimalFault::TooLarge},
      {"99999999999999999999", 0, DecimalFault::TooLarge},
      {"99999999999999999999x", 0, DecimalFault::InvalidDigit},  // a bad digit wins
  };
  for (const Case& c : cases) {
    const DecimalReading r = read_decimal_u64(c.text);
    EXPECT_EQ(r.fault, c.fault) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
  }
}

// How an offered digest text is compared with a computed one, and header field names with a
// wanted one.
TEST(AsciiText, ComparesIgnoringOnlyAsciiLetterCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
    bool a_starts_with_b;
  };
  const Case cases[] = {
      {"abcdef09", "ABCDEF09", true, true},   {"abc", "abc", true, true}, {"", "", true, true},
      {"abcd", "abc", false, true},            // lengths differ
      {"abc", "abcd", false, false},           // a prefix longer than the text
      {"abc\n", "abc", false, true},           // nothing is trimmed
      {"ab@", "ab`", false, false},            // '@' and '`' are not a letter pair
      {"\xC3\xA9", "\xC3\x89", false, false},  // only ASCII letters fold
      {"HTTP://x", "http:", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a;
    EXPECT_EQ(starts_with_ignoring_ascii_case(c.a, c.b), c.a_starts_with_b) << c.a;
  }
}

TEST(AsciiText, PadsOnTheRightUpToTheWidth) {
  EXPECT_EQ(pad_right("ab", 5), "ab   ");
  EXPECT_EQ(pad_right("abcde", 5), "abcde");
  EXPECT_EQ(pad_right("abcdef", 5), "abcdef");  // never cut
  EXPECT_EQ(pad_right("", 2), "  ");
}

}  // namespace
}  // namespace qv
