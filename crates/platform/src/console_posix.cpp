#include <cerrno>
#include <string>

#include <unistd.h>

#include "command_line.h"
#include "console.h"
#include "mutex.h"

namespace qv {
namespace {

class FdLineSink : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes += '\n';
    MutexLock lock(mutex_);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  Mutex mutex_;  // one line at a time
};

}  // namespace

LineSink& stdout_lines() {
  static FdLineSink sink(STDOUT_FILENO);
  return sink;
}

LineSink& stderr_lines() {
  static FdLineSink sink(STDERR_FILENO);
  return sink;
}

ProcessArguments process_arguments(int argc, char** argv) {
  ProcessArguments result;
  result.program_name = program_file_name(argc > 0 && argv[0] ? argv[0] : "", false);
  for (int i = 1; i < argc; ++i) result.args.emplace_back(argv[i]);
  return result;
}

}  // namespace qv
