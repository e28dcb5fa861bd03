#ifndef QV_TESTING_SHARED_OPEN_H_
#define QV_TESTING_SHARED_OPEN_H_

#include <filesystem>
#include <memory>

namespace qv::testing {

// Another program's handle on a file, open for reading with the share mode of the function that
// opened it. Closed when destroyed.
class SharedOpen {
 public:
  virtual ~SharedOpen() = default;
};

// Opens `path` letting others read and write it but not rename or delete it, as a virus
// scanner's handle on a freshly written executable does (Windows: FILE_SHARE_READ |
// FILE_SHARE_WRITE without FILE_SHARE_DELETE); nullptr where the platform has no share modes
// (POSIX) or the open fails.
std::unique_ptr<SharedOpen> open_without_delete_sharing(const std::filesystem::path& path);

// Opens `path` for reading, letting others read, write, rename and delete it, as an indexer or a
// backup agent does (Windows: FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE); nullptr
// as above.
std::unique_ptr<SharedOpen> open_sharing_delete(const std::filesystem::path& path);

}  // namespace qv::testing

#endif  // QV_TESTING_SHARED_OPEN_H_
