#ifndef QV_UPDATER_TESTING_SWAP_TEST_SUPPORT_H_
#define QV_UPDATER_TESTING_SWAP_TEST_SUPPORT_H_

// What the swap's tests share: a directory standing in for the executable's, the builds that
// are swapped, and the names the swap gives its files there.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "testing/temp_dir.h"

namespace qv::swap_test {

inline constexpr char EXE_NAME[] = "quorvalen-npu.exe";
inline constexpr char BACKUP_NAME[] = "quorvalen-npu.exe.old";
inline constexpr char STAGING_NAME[] = ".update_new_4242.tmp";  // FailingFileSystem's default pid
inline constexpr char OLD_BUILD[] = "quorvalen-npu 0.1.0 build\n";
inline constexpr char NEW_BUILD[] = "quorvalen-npu 0.2.0 build\n";
// sha256sum of NEW_BUILD.
inline constexpr char NEW_DIGEST[] =
    "0fba69aebefc7ed63dcfad7516e6ed79420489339fdd82e8ae46fffe9553f9cc";
// POSIX permission bits of the executable before the swap: unlike any umask default, so a new
// build that does not inherit them shows. Windows reports 0 for every file.
inline constexpr std::filesystem::perms EXE_PERMS =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_exec;  // 0751

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// "name=content", an entry of SwapDir::state().
inline std::string entry(const char* name, const char* content) {
  return std::string(name) + "=" + content;
}

// A fresh directory standing in for the executable's, holding the old build under EXE_NAME.
class SwapDir {
 public:
  SwapDir() {
    testing::write_all(exe(), OLD_BUILD);
    std::filesystem::permissions(exe(), EXE_PERMS);
  }

  std::filesystem::path path() const { return dir_; }
  std::filesystem::path exe() const { return dir_ / EXE_NAME; }
  std::filesystem::path backup() const { return dir_ / BACKUP_NAME; }
  std::filesystem::path staging() const { return dir_ / STAGING_NAME; }
  std::string dir_name() const { return path_display(dir_.filename()); }

  // The directory's entries, sorted by name, each as "name=content" ("name/" for a directory).
  std::vector<std::string> state() const {
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> out;
    for (const std::filesystem::path& p : entries) {
      out.push_back(path_display(p.filename()) +
                    (std::filesystem::is_directory(p) ? "/" : "=" + testing::read_all(p)));
    }
    return out;
  }

 private:
  testing::TempDir temp_{"qv_swap_test"};
  std::filesystem::path dir_ = temp_.path();
};

}  // namespace qv::swap_test

#endif  // QV_UPDATER_TESTING_SWAP_TEST_SUPPORT_H_
