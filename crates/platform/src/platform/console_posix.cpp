#include <cerrno>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "base/mutex.h"
#include "platform/command_line.h"
#include "platform/console.h"

namespace qv {
namespace {

// A write to a pipe whose reader has gone raises SIGPIPE, which ends the process unless it is
// ignored; ignored, the write fails with EPIPE and is dropped like any other failed write, as on
// Windows. Set for the whole process by the first sink, before its first write, so that no
// closed standard stream can end the program (an update swap half-way included) by a signal.
void ignore_broken_pipe_signal() {
  static const bool ignored = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGPIPE, &action, nullptr) == 0;
  }();
  (void)ignored;
}

class FdLineSink : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) { ignore_broken_pipe_signal(); }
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
