#include <windows.h>

#include "platform/file_system.h"
#include "testing/shared_open.h"

namespace qv::testing {
namespace {

class Win32SharedOpen : public SharedOpen {
 public:
  explicit Win32SharedOpen(HANDLE h) : h_(h) {}
  ~Win32SharedOpen() override { CloseHandle(h_); }

 private:
  const HANDLE h_;
};

std::unique_ptr<SharedOpen> open_for_reading(const std::filesystem::path& path, DWORD sharing) {
  HANDLE h = CreateFileW(extended_length_path(path).c_str(), GENERIC_READ, sharing, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32SharedOpen>(h);
}

}  // namespace

std::unique_ptr<SharedOpen> open_without_delete_sharing(const std::filesystem::path& path) {
  return open_for_reading(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

std::unique_ptr<SharedOpen> open_sharing_delete(const std::filesystem::path& path) {
  return open_for_reading(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

}  // namespace qv::testing
