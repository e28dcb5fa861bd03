#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <windows.h>

#include "base/mutex.h"
#include "platform/file_system.h"
#include "platform/win32_error.h"

namespace qv {
namespace {

Error last_error() { return os_error(GetLastError()); }

// The text that every file call below takes for `path`: its extended-length form.
std::wstring system_path(const std::filesystem::path& path) {
  return extended_length_path(path).native();
}

// Runs `attempt` (which returns 0 or its error code) until it ends with anything but a sharing
// violation or `budget_ms` has passed, pausing 10 ms after the first failure and twice
// as long after each further one, at most 500 ms at a time. Returns the last attempt's code.
// Another program's handle that lacks FILE_SHARE_DELETE (a virus scanner reading a freshly
// written executable, typically for a few hundred milliseconds) makes every rename and delete of
// the file fail with ERROR_SHARING_VIOLATION until it is closed.
template <typename Attempt>
DWORD retry_sharing_violations(std::chrono::milliseconds budget_ms, Attempt attempt) {
  const ULONGLONG budget = static_cast<ULONGLONG>(budget_ms.count());
  const ULONGLONG start = GetTickCount64();
  DWORD pause = 10;
  for (;;) {
    const DWORD code = attempt();
    if (code != ERROR_SHARING_VIOLATION) return code;
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= budget) return code;
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pause, budget - elapsed)));
    pause = std::min<DWORD>(pause * 2, 500);
  }
}

Result<std::filesystem::path> read_module_file_name() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return last_error();
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);  // truncated: retry with more room
  }
}

// Owns its handle.
class Win32NewFile : public NewFile {
 public:
  explicit Win32NewFile(HANDLE h) : h_(h) {}
  ~Win32NewFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  Result<void> write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
      DWORD written = 0;
      if (!WriteFile(h_, bytes.data() + done, chunk, &written, nullptr)) return last_error();
      done += written;
    }
    return {};
  }

  Result<void> sync() override {
    if (!FlushFileBuffers(h_)) return last_error();
    return {};
  }

  Result<void> close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return last_error();
    return {};
  }

 private:
  HANDLE h_;  // INVALID_HANDLE_VALUE once closed
};

// Holds the lock through a handle opened without sharing and with FILE_FLAG_DELETE_ON_CLOSE:
// closing it removes the file and lets the next opener create it anew.
class Win32FileLock : public FileLock {
 public:
  explicit Win32FileLock(HANDLE h) : h_(h) {}
  ~Win32FileLock() override { CloseHandle(h_); }

 private:
  const HANDLE h_;
};

// How often a waiting lock_file looks again.
constexpr std::chrono::milliseconds LOCK_POLL{5};
// A file whose last handle is closing is "delete pending" for a moment, and opening it then
// fails with ERROR_ACCESS_DENIED, which a directory that refuses new files also gives: that
// error is waited out only this long, so a refusal is reported without waiting for the
// caller's whole timeout.
constexpr std::chrono::milliseconds DELETE_PENDING_WAIT{500};

bool same_text_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

class Win32FileSystem : public FileSystem {
 public:
  explicit Win32FileSystem(RealFileSystemHooks hooks = {}) : hooks_(std::move(hooks)) {}

  Result<std::filesystem::path> executable_path() override {
    MutexLock lock(mutex_);
    if (!exe_path_) {
      Result<std::filesystem::path> path = read_module_file_name();
      if (!path.ok()) return path.error();
      exe_path_ = std::move(path).value();
    }
    return *exe_path_;
  }

  std::uint32_t process_id() override { return GetCurrentProcessId(); }

  Result<std::unique_ptr<NewFile>> create_new_file(const std::filesystem::path& path,
                                                   std::uint32_t /*mode*/) override {
    // CREATE_NEW fails on any existing name; FILE_FLAG_OPEN_REPARSE_POINT keeps a symbolic link
    // or junction from being followed to somewhere else.
    HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    auto file = std::make_unique<Win32NewFile>(h);
    if (hooks_.after_create) hooks_.after_create(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return last_error();
    // What this process created is a plain file with one name, unless something linked it in
    // the moment since; then it is not ours alone to write.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return os_error(ERROR_FILE_EXISTS);
    }
    if (info.nNumberOfLinks != 1) return os_error(ERROR_TOO_MANY_LINKS);
    return std::unique_ptr<NewFile>(std::move(file));
  }

  Result<FileMetadata> metadata(const std::filesystem::path& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data)) {
      return last_error();
    }
    FileMetadata m;
    m.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    m.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return m;
  }

  Result<void> remove_file(const std::filesystem::path& path) override {
    // DeleteFileW removes a symbolic link itself, never its target, as Microsoft documents; the
    // swap deletes staging names of dead processes, "<exe>.old" and moved-aside backups with it,
    // names that anyone able to write the directory can plant a link at. Under Wine a Unix
    // symbolic link is no reparse point and DeleteFileW removes the file it points to: that is
    // Wine's behaviour, not a fault here, and no Wine-only check belongs in this code.
    if (!DeleteFileW(system_path(path).c_str())) return last_error();
    return {};
  }

  Result<void> rename_replacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) override {
    const std::wstring source = system_path(from), target = system_path(to);
    const DWORD code = retry_sharing_violations(RENAME_SHARING_RETRY_BUDGET, [&] {
      return MoveFileExW(source.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                 ? DWORD{0}
                 : GetLastError();
    });
    if (code != 0) return os_error(code);
    return {};
  }

  Result<std::vector<std::filesystem::path>> list_directory(
      const std::filesystem::path& directory) override {
    std::wstring pattern = system_path(directory.empty() ? std::filesystem::path(L".") : directory);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, 0);
    std::vector<std::filesystem::path> names;
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return names;  // nothing matched: not even "."
      return os_error(code);
    }
    // Every failure of a step ends the listing: FindNextFileW leaves `data` as it was, and a step
    // that is tried again (a network share that has dropped) may fail for ever.
    DWORD code = 0;
    for (;;) {
      const std::wstring_view name = data.cFileName;
      if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
      if (hooks_.list_step_error && (code = static_cast<DWORD>(hooks_.list_step_error())) != 0) {
        break;
      }
      if (!FindNextFileW(h, &data)) {
        code = GetLastError();
        break;
      }
    }
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return os_error(code);
    return names;
  }

  Result<void> wait_for_exclusive_access(const std::filesystem::path& path) override {
    const std::wstring name = system_path(path);
    // DELETE access, sharing read, write and delete: granted exactly when every other handle on
    // the file shares delete, which is when a rename of it cannot meet a sharing violation. A
    // holder that shares delete (an indexer, a backup agent) is no reason to wait: the renames go
    // past it. Sharing nothing would also wait for such a holder, since CreateFileW then fails
    // while any other handle is open.
    const DWORD code = retry_sharing_violations(SHARING_RETRY_BUDGET, [&] {
      HANDLE h =
          CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE) return GetLastError();
      CloseHandle(h);
      return DWORD{0};
    });
    if (code != 0) return os_error(code);
    return {};
  }

  Result<void> hard_link(const std::filesystem::path&, const std::filesystem::path&) override {
    return os_error(ERROR_NOT_SUPPORTED);
  }

  bool running_images_can_be_deleted() override { return false; }

  // Nothing documented makes a rename within a directory durable (file_system.h): the flag
  // MOVEFILE_WRITE_THROUGH of rename_replacing covers only moves done as a copy and a delete.
  Result<void> sync_directory(const std::filesystem::path&) override { return {}; }

  Result<std::unique_ptr<FileLock>> lock_file(const std::filesystem::path& path,
                                              std::chrono::milliseconds timeout) override {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      // No sharing: every other open of the name fails with a sharing violation while the
      // handle is open. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never its target, and
      // the attribute check below refuses it. (Under Wine a Unix symbolic link planted at the
      // name is no reparse point: the open follows it, and delete-on-close removes its target.
      // Wine's behaviour, not Windows'; nothing here is to change for it.)
      HANDLE h = CreateFileW(
          system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
          FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
          nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info)) {
          const DWORD err = GetLastError();
          CloseHandle(h);
          return os_error(err);
        }
        if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
            0) {
          CloseHandle(h);
          return os_error(ERROR_FILE_EXISTS);
        }
        return std::unique_ptr<FileLock>(std::make_unique<Win32FileLock>(h));
      }
      const DWORD err = GetLastError();
      const auto waited = std::chrono::steady_clock::now() - start;
      const bool held = err == ERROR_SHARING_VIOLATION ||
                        (err == ERROR_ACCESS_DENIED && waited < DELETE_PENDING_WAIT);
      if (!held) return os_error(err);
      if (waited >= timeout) {
        return Error("Held by another process beyond the wait (os error " + std::to_string(err) +
                     ")");
      }
      std::this_thread::sleep_for(LOCK_POLL);
    }
  }

  bool process_runs_from(std::uint32_t pid, const std::filesystem::path& directory) override {
    if (pid == 0) return false;  // the System Idle Process
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) {
      // An id that no process has fails with ERROR_INVALID_PARAMETER; anything else (access
      // denied to another user's process) cannot be told from one of ours.
      return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    std::vector<wchar_t> buf(32768);
    DWORD n = static_cast<DWORD>(buf.size());
    const bool named = QueryFullProcessImageNameW(h, 0, buf.data(), &n) != 0;
    CloseHandle(h);
    // A process that ended but whose handle someone still holds keeps its id for a while.
    if (!running) return false;
    if (!named) return true;
    const std::filesystem::path exe(std::wstring(buf.data(), n));
    return same_text_ignoring_case(exe.parent_path().native(), directory.native());
  }

 private:
  const RealFileSystemHooks hooks_;
  Mutex mutex_;
  std::optional<std::filesystem::path> exe_path_ GUARDED_BY(mutex_);  // set once, never changed
};

}  // namespace

FileSystem& real_file_system() {
  static Win32FileSystem fs;
  return fs;
}

std::unique_ptr<FileSystem> make_real_file_system_for_test(RealFileSystemHooks hooks) {
  return std::make_unique<Win32FileSystem>(std::move(hooks));
}

namespace {

// `rest`, the part of a path below its root with "\" as separators, normalised lexically as the
// system normalises a path that lacks the prefix \\?\ (which turns that normalisation off):
// empty and "." segments go, ".." takes the segment before it away and never climbs above the
// root, a segment that ends in a single period loses it, and unless the path ends in a separator
// its last segment loses all trailing periods and spaces. A trailing separator stays.
std::wstring normalise_below_root(std::wstring_view rest) {
  std::vector<std::wstring> kept;
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t end = std::min(rest.find(L'\\', at), rest.size());
    const std::wstring_view segment = rest.substr(at, end - at);
    at = end + 1;
    if (segment.empty() || segment == L".") continue;
    if (segment == L"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.emplace_back(segment);
  }
  const bool trailing_separator = !rest.empty() && rest.back() == L'\\';
  std::wstring out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::wstring& segment = kept[i];
    if (i + 1 == kept.size() && !trailing_separator) {
      while (!segment.empty() && (segment.back() == L'.' || segment.back() == L' ')) {
        segment.pop_back();
      }
    } else if (segment.ends_with(L'.') && !segment.ends_with(L"..")) {
      segment.pop_back();
    }
    if (segment.empty()) continue;
    if (!out.empty()) out += L'\\';
    out += segment;
  }
  if (trailing_separator && !out.empty()) out += L'\\';
  return out;
}

// The length of the first `segments` segments of `text` ("\" as separators), each with its
// separator: the root that ".." cannot climb above.
std::size_t root_length(std::wstring_view text, std::size_t segments) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < segments && at < text.size(); ++n) {
    const std::size_t end = text.find(L'\\', at);
    at = end == std::wstring_view::npos ? text.size() : end + 1;
  }
  return at;
}

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() &&
         CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::filesystem::path extended_length_path(const std::filesystem::path& path) {
  static constexpr std::wstring_view PREFIX = LR"(\\?\)", DEVICE = LR"(\\.\)", UNC = LR"(\\)";
  // Exactly these prefixes: the system takes the rest as it is (\\?\) or normalises it itself
  // (\\.\).
  if (path.native().starts_with(PREFIX) || path.native().starts_with(DEVICE)) return path;
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.starts_with(PREFIX) || text.starts_with(DEVICE)) {
    // A device path written with "/" (//?/C:/x): the system normalises it like \\.\, so it is
    // normalised here below its device, and then handed on behind \\?\.
    const std::wstring_view rest = std::wstring_view(text).substr(PREFIX.size());
    const std::size_t root = root_length(rest, starts_with_ignoring_case(rest, L"UNC\\") ? 3 : 1);
    std::wstring root_text(rest.substr(0, root));
    if (!root_text.empty() && root_text.back() != L'\\') root_text += L'\\';
    return std::wstring(PREFIX) + root_text + normalise_below_root(rest.substr(root));
  }
  if (!text.starts_with(UNC) && !std::filesystem::path(text).is_absolute()) {
    // Relative to the current directory (or drive): the system's own rule. The input is short
    // here in practice; a long relative path stays as it is and meets MAX_PATH.
    const DWORD need = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (need == 0) return path;
    std::wstring full(need, L'\0');
    const DWORD n = GetFullPathNameW(text.c_str(), need, full.data(), nullptr);
    if (n == 0 || n >= need) return path;
    full.resize(n);
    text = std::move(full);
  }
  // The prefix turns off the system's own normalisation, so it is done here, as the system would.
  if (text.starts_with(UNC)) {
    // \\server\share is the root, as the system keeps it.
    const std::wstring_view rest = std::wstring_view(text).substr(UNC.size());
    const std::size_t root = root_length(rest, 2);
    std::wstring root_text(rest.substr(0, root));
    if (!root_text.empty() && root_text.back() != L'\\') root_text += L'\\';
    return std::wstring(PREFIX) + L"UNC\\" + root_text + normalise_below_root(rest.substr(root));
  }
  // Below the drive's root, "C:\".
  return std::wstring(PREFIX) + text.substr(0, 3) +
         normalise_below_root(std::wstring_view(text).substr(3));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(),
                                    static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;  // an unpaired surrogate
  return wide_to_utf8(w.data(), static_cast<int>(w.size()), WC_ERR_INVALID_CHARS);
}

std::filesystem::path path_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  }
  return std::filesystem::path(w);
}

std::string path_display(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  return wide_to_utf8(w.data(), static_cast<int>(w.size()), 0);  // U+FFFD for a lone surrogate
}

}  // namespace qv
