#include <optional>
#include <string>

#include <windows.h>

#include "base/mutex.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/win32_error.h"

namespace qv {
namespace {

// The lines of one standard handle. `name` ("standard output") is for the failure's message.
class HandleLineSink : public LineSink {
 public:
  HandleLineSink(DWORD which, const char* name) : which_(which), name_(name) {}
  void write_line(std::string_view line) override {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes += '\n';
    MutexLock lock(mutex_);
    if (ended_) return;
    // A process started without the handle (a null one) has nowhere to write: as a closed
    // descriptor on POSIX.
    HANDLE handle = GetStdHandle(which_);
    if (handle == INVALID_HANDLE_VALUE) return end(GetLastError());
    if (handle == nullptr) return end(ERROR_INVALID_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
      // A real console: UTF-16, so the text reads right whatever the console code page.
      const int wide_len =
          MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
      std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                          wide_len);
      DWORD written = 0;
      if (!WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
        end(GetLastError());
      }
      return;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      DWORD written = 0;
      if (!WriteFile(handle, p, static_cast<DWORD>(left), &written, nullptr)) {
        return end(GetLastError());
      }
      if (written == 0) return end(ERROR_WRITE_FAULT);
      p += written;
      left -= written;
    }
  }

  std::optional<Error> failure() {
    MutexLock lock(mutex_);
    return failure_;
  }

 private:
  // Ends the output after a write failed with `code`. The write end of a pipe whose reader has
  // gone fails with ERROR_BROKEN_PIPE (ERROR_NO_DATA while a named pipe is being closed): the
  // output ends quietly, as a closed pipe does on POSIX.
  void end(DWORD code) REQUIRES(mutex_) {
    ended_ = true;
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return;
    failure_ = Error("cannot write to " + std::string(name_) + ": " + os_error(code).message());
  }

  DWORD which_;
  const char* name_;
  Mutex mutex_;  // one line at a time
  bool ended_ GUARDED_BY(mutex_) = false;
  std::optional<Error> failure_ GUARDED_BY(mutex_);
};

HandleLineSink& stdout_sink() {
  static HandleLineSink sink(STD_OUTPUT_HANDLE, "standard output");
  return sink;
}

}  // namespace

LineSink& stdout_lines() { return stdout_sink(); }

LineSink& stderr_lines() {
  static HandleLineSink sink(STD_ERROR_HANDLE, "standard error");
  return sink;
}

std::optional<Error> stdout_failure() { return stdout_sink().failure(); }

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
