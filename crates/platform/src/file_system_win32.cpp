#include "file_system.h"

// Placeholder until the swap lands.
namespace qv {
namespace {
class PendingFileSystem : public FileSystem {};
}  // namespace
FileSystem& real_file_system() {
  static PendingFileSystem fs;
  return fs;
}
}  // namespace qv
