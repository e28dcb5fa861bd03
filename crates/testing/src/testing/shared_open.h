#ifndef QV_TESTING_SHARED_OPEN_H_
#define QV_TESTING_SHARED_OPEN_H_

#include <filesystem>
#include <memory>

namespace qv::testing {

// A handle on a file that lets others read and write it but not rename or delete it, as a virus
// scanner's handle on a freshly written executable does (Windows: FILE_SHARE_READ |
// FILE_SHARE_WRITE without FILE_SHARE_DELETE). Closed when destroyed.
class SharedOpen {
 public:
  virtual ~SharedOpen() = default;
};

// Opens `path` so; nullptr where the platform has no share modes (POSIX) or the open fails.
std::unique_ptr<SharedOpen> open_without_delete_sharing(const std::filesystem::path& path);

}  // namespace qv::testing

#endif  // QV_TESTING_SHARED_OPEN_H_
