#ifndef QV_PLATFORM_WIN32_ERROR_H_
#define QV_PLATFORM_WIN32_ERROR_H_

#include <string>

#include <windows.h>

#include "base/result.h"

namespace qv {

// UTF-16 text as UTF-8, converted with WideCharToMultiByte's `flags`; empty when it fails.
inline std::string wide_to_utf8(const wchar_t* text, int length, DWORD flags) {
  if (length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, flags, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// "Access is denied. (os error 5)": the system's text for `code` and the number, how every
// Windows implementation of the platform layer reports a failed call. Windows sources only.
inline Error os_error(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  std::string text;
  if (n > 0 && buf) text = wide_to_utf8(buf, static_cast<int>(n), 0);
  if (buf) LocalFree(buf);
  // The system's texts end with a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Unknown error";
  return Error(text + " (os error " + std::to_string(code) + ")");
}

}  // namespace qv

#endif  // QV_PLATFORM_WIN32_ERROR_H_
