#include <string>

#include <windows.h>

#include "base/mutex.h"
#include "platform/command_line.h"
#include "platform/console.h"

namespace qv {
namespace {

class HandleLineSink : public LineSink {
 public:
  explicit HandleLineSink(DWORD which) : which_(which) {}
  void write_line(std::string_view line) override {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes += '\n';
    MutexLock lock(mutex_);
    HANDLE handle = GetStdHandle(which_);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
      // A real console: UTF-16, so the text reads right whatever the console code page.
      const int wide_len =
          MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
      std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                          wide_len);
      DWORD written = 0;
      WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
      return;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      DWORD written = 0;
      if (!WriteFile(handle, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) {
        return;
      }
      p += written;
      left -= written;
    }
  }

 private:
  DWORD which_;
  Mutex mutex_;  // one line at a time
};

}  // namespace

LineSink& stdout_lines() {
  static HandleLineSink sink(STD_OUTPUT_HANDLE);
  return sink;
}

LineSink& stderr_lines() {
  static HandleLineSink sink(STD_ERROR_HANDLE);
  return sink;
}

ProcessArguments process_arguments(int /*argc*/, char** /*argv*/) {
  const wchar_t* raw = GetCommandLineW();
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const std::u16string_view line(reinterpret_cast<const char16_t*>(raw), raw ? wcslen(raw) : 0);
  std::vector<std::u16string> words = split_windows_command_line(line);
  ProcessArguments result;
  result.program_name = program_file_name(utf16_to_utf8(words.front()), true);
  for (std::size_t i = 1; i < words.size(); ++i) result.args.push_back(utf16_to_utf8(words[i]));
  return result;
}

}  // namespace qv
