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

}  // namespace

std::unique_ptr<SharedOpen> open_without_delete_sharing(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(extended_length_path(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32SharedOpen>(h);
}

}  // namespace qv::testing
