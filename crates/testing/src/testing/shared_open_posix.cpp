#include "testing/shared_open.h"

namespace qv::testing {

// POSIX has no share modes: an open file never stands in the way of a rename.
std::unique_ptr<SharedOpen> open_without_delete_sharing(const std::filesystem::path&) {
  return nullptr;
}

std::unique_ptr<SharedOpen> open_sharing_delete(const std::filesystem::path&) { return nullptr; }

}  // namespace qv::testing
