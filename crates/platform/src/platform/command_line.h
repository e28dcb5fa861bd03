#ifndef QV_PLATFORM_COMMAND_LINE_H_
#define QV_PLATFORM_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Pure helpers for the Windows command line, kept apart from the Windows calls so that every
// platform can test them.

// Splits a Windows command line as the C runtime does: the first word (the program) ends at the
// first space or tab outside double quotes and takes no backslash escapes; later words are
// separated by spaces and tabs, double quotes group, 2n backslashes before a quote give n
// backslashes and a grouping quote, 2n+1 give n backslashes and a literal quote, backslashes
// elsewhere are literal, and "" inside a quoted part is a literal quote.
std::vector<std::u16string> split_windows_command_line(std::u16string_view line);

// UTF-16 to UTF-8. An unpaired surrogate is encoded like a code point of its own (three bytes
// starting 0xED), which is not valid UTF-8: the text stays lossless and validation refuses it.
std::string utf16_to_utf8(std::u16string_view text);

// The last path component of `path` (after the last '/' or '\\'); with strip_exe, a trailing
// ".exe" in any letter case is removed.
std::string program_file_name(std::string_view path, bool strip_exe);

}  // namespace qv

#endif  // QV_PLATFORM_COMMAND_LINE_H_
