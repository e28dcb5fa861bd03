#ifndef QV_TESTING_TEMP_DIR_H_
#define QV_TESTING_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::testing {

// A fresh, empty directory under the system's temporary directory, named after `prefix`, the
// process id and a counter, so that tests running at the same time never share one. Removed with
// everything in it when the object goes (write permission is restored first, so a test may leave
// it read-only). Not copyable.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_all(const std::filesystem::path& path);

// Creates or truncates the file at `path` and writes `content` to it.
void write_all(const std::filesystem::path& path, std::string_view content);

}  // namespace qv::testing

#endif  // QV_TESTING_TEMP_DIR_H_
