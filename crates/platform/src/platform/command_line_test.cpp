#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(WindowsCommandLine, SplitsByTheRuntimeRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> words;
  };
  const Case cases[] = {
      {u"prog", {u"prog"}},
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"prog  \t a\t\tb  ", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\q.exe\" status", {u"C:\\Program Files\\q.exe", u"status"}},
      {u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
      {u"prog a\\\\b", {u"prog", u"a\\\\b"}},        // backslashes without a quote
      {u"prog a\\\"b", {u"prog", u"a\"b"}},          // \" is a literal quote
      {u"prog a\\\\\"b c\"", {u"prog", u"a\\b c"}},  // \\" is a backslash and a grouping quote
      {u"prog \"\"", {u"prog", u""}},                // an empty argument
      {u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},      // "" inside quotes
      {u"prog \"unterminated", {u"prog", u"unterminated"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_windows_command_line(c.line), c.words);
  }
}

TEST(WindowsCommandLine, Utf16ToUtf8KeepsLoneSurrogatesDetectable) {
  EXPECT_EQ(utf16_to_utf8(u"abc"), "abc");
  EXPECT_EQ(utf16_to_utf8(u"\u2713"), "\xE2\x9C\x93");
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(utf16_to_utf8(lone),
            "a\xED\xA0\x80"
            "b");
}

TEST(WindowsCommandLine, ProgramFileName) {
  EXPECT_EQ(program_file_name("/usr/bin/quorvalen-npu", false), "quorvalen-npu");
  EXPECT_EQ(program_file_name("C:\\bin\\quorvalen-npu.EXE", true), "quorvalen-npu");
  EXPECT_EQ(program_file_name("quorvalen-npu.exe", false), "quorvalen-npu.exe");
  EXPECT_EQ(program_file_name(".exe", true), ".exe");
}

}  // namespace
}  // namespace qv
