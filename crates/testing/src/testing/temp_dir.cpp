#include "testing/temp_dir.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/file_system.h"

namespace qv::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          (std::string(prefix) + "_" + std::to_string(real_file_system().process_id()) + "_" +
           std::to_string(counter++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace qv::testing
