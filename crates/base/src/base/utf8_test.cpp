#include "base/utf8.h"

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
      {"\xE2\x9C\x93", true},      // U+2713
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // lone surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x9C", false},          // truncated
      {"a\x80", false},             // stray continuation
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

TEST(Utf8, EscapesControlCharactersOnly) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"0.2.0", "0.2.0"},
      {"a\nb\r\n\tc", "a\\nb\\r\\n\\tc"},
      {std::string_view("\0x", 2), "\\0x"},
      {"\x01\x1b[2K\x1f", "\\u{1}\\u{1b}[2K\\u{1f}"},
      {"\x7f", "\\u{7f}"},
      {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", "\\u{80}\\u{85}\\u{9b}\\u{9f}"},  // C1
      // Neighbours of the ranges, and characters that only look special, stay as they are.
      {" ~\xC2\xA0\xC2\x7F\u2028\u200B\\n\"'", " ~\xC2\xA0\xC2\\u{7f}\u2028\u200B\\n\"'"},
      // Malformed bytes pass through; a lone lead byte at the end is not read past.
      {"\xFF\x80\xC2", "\xFF\x80\xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace qv
