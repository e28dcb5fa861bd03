#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/mutex.h"
#include "base/utf8.h"
#include "platform/file_system.h"
#include "platform/posix_error.h"

namespace qv {
namespace {

Result<void> close_fd(int fd) {
  // After close fails the descriptor is gone either way; EINTR must not be retried on Linux.
  if (close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

Result<std::filesystem::path> read_proc_self_exe() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
    }
    buf.resize(buf.size() * 2);  // possibly truncated: retry with more room
  }
}

// Owns its descriptor.
class PosixNewFile : public NewFile {
 public:
  explicit PosixNewFile(int fd) : fd_(fd) {}
  ~PosixNewFile() override {
    if (fd_ >= 0) (void)close_fd(fd_);
  }

  Result<void> write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<void> sync() override {
    if (fsync(fd_) != 0) return os_error(errno);
    return {};
  }

  Result<void> close() override {
    const int fd = fd_;
    fd_ = -1;
    return close_fd(fd);
  }

 private:
  int fd_;  // -1 once closed
};

class PosixFileSystem : public FileSystem {
 public:
  Result<std::filesystem::path> executable_path() override {
    MutexLock lock(mutex_);
    if (!exe_path_) {
      Result<std::filesystem::path> path = read_proc_self_exe();
      if (!path.ok()) return path.error();
      exe_path_ = std::move(path).value();
    }
    return *exe_path_;
  }

  std::uint32_t process_id() override { return static_cast<std::uint32_t>(getpid()); }

  Result<std::unique_ptr<NewFile>> create_new_file(const std::filesystem::path& path,
                                                   std::uint32_t mode) override {
    const mode_t bits = static_cast<mode_t>(mode & 07777);
    // O_EXCL makes the open fail on any existing entry, a symbolic link included, so nothing
    // planted at the name is ever opened: not a link's target, not a FIFO (whose open would
    // wait for a reader), not another name of someone else's file.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
    if (fd < 0) return os_error(errno);
    auto file = std::make_unique<PosixNewFile>(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return os_error(errno);
    // What this process created is a regular file with one name, unless something linked it
    // in the moment since; then it is not ours alone to write.
    if (!S_ISREG(st.st_mode)) return os_error(EEXIST);
    if (st.st_nlink != 1) return os_error(EMLINK);
    // open() applies the mode less the umask.
    if (fchmod(fd, bits) != 0) return os_error(errno);
    return std::unique_ptr<NewFile>(std::move(file));
  }

  Result<FileMetadata> metadata(const std::filesystem::path& path) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return os_error(errno);
    FileMetadata m;
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    m.is_directory = S_ISDIR(st.st_mode);
    return m;
  }

  Result<void> remove_file(const std::filesystem::path& path) override {
    if (unlink(path.c_str()) != 0) return os_error(errno);
    return {};
  }

  Result<void> rename_replacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) override {
    if (rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return {};
  }

  Result<std::vector<std::filesystem::path>> list_directory(
      const std::filesystem::path& directory) override {
    DIR* d = opendir(directory.empty() ? "." : directory.c_str());
    if (d == nullptr) return os_error(errno);
    std::vector<std::filesystem::path> names;
    for (;;) {
      errno = 0;
      const dirent* e = readdir(d);
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(std::string(name));
    }
    const int err = errno;
    closedir(d);
    if (err != 0) return os_error(err);
    return names;
  }

  // Nothing to wait for: POSIX has no share modes, so no open file stands in the way of a rename.
  Result<void> wait_for_exclusive_access(const std::filesystem::path&) override { return {}; }

  Result<void> hard_link(const std::filesystem::path& existing,
                         const std::filesystem::path& link_path) override {
    if (link(existing.c_str(), link_path.c_str()) != 0) return os_error(errno);
    return {};
  }

  Result<void> sync_directory(const std::filesystem::path& directory) override {
    const char* dir = directory.empty() ? "." : directory.c_str();
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    if (fsync(fd) != 0) {
      const int err = errno;
      close(fd);
      return os_error(err);
    }
    return close_fd(fd);
  }

 private:
  Mutex mutex_;
  std::optional<std::filesystem::path> exe_path_ GUARDED_BY(mutex_);  // set once, never changed
};

}  // namespace

FileSystem& real_file_system() {
  static PosixFileSystem fs;
  return fs;
}

std::filesystem::path extended_length_path(const std::filesystem::path& path) { return path; }

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_display(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len <= s.size() && is_valid_utf8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for one byte that starts no valid sequence
      ++i;
    }
  }
  return out;
}

}  // namespace qv
