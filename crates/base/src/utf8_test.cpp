#include "utf8.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xE2\x9C\x93", true},             // U+2713
      {"\xF0\x9F\x98\x80", true},         // U+1F600
      {"\xFF", false},
      {"\xC0\xAF", false},                // overlong '/'
      {"\xE0\x80\xAF", false},            // overlong
      {"\xED\xA0\x80", false},            // lone surrogate U+D800
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xE2\x9C", false},                // truncated
      {"a\x80", false},                   // stray continuation
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, TrimsEveryUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_white_space(" \t0.1.0\n "), "0.1.0");
  EXPECT_EQ(trim_unicode_white_space("\u3000\u00A00.2\u2028\u205F"), "0.2");
  EXPECT_EQ(trim_unicode_white_space("a b"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\u3000"), "");
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ(trim_unicode_white_space("\u200B1"), "\u200B1");
  // Malformed bytes are ordinary characters: never trimmed, never in the way of a trim.
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80 1 \xE3"), "\xE3\x80 1 \xE3");
  EXPECT_EQ(trim_unicode_white_space("\u3000\xC0\u3000"), "\xC0");
}

}  // namespace
}  // namespace qv
