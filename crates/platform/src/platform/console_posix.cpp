#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "base/mutex.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/posix_error.h"

namespace qv {
namespace {

// A write to a pipe whose reader has gone raises SIGPIPE, which ends the process unless it is
// ignored; ignored, the write fails with EPIPE and the output ends quietly, as on Windows. Set for
// the whole process by the first sink, before its first write, so that no closed standard stream
// can end the program (an update swap half-way included) by a signal.
void ignore_broken_pipe_signal() {
  static const bool ignored = [] {
    // Value-initialised, the mask is already the empty set (all bits clear, as sigemptyset makes
    // it on Linux); not calling sigemptyset spares every report binding one more C function.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    return sigaction(SIGPIPE, &action, nullptr) == 0;
  }();
  (void)ignored;
}

// The longest line, line feed included, that a sink puts together without allocating.
constexpr std::size_t LINE_ON_STACK = 256;

// The lines of one descriptor. `name` ("standard output") is for the failure's message.
class FdLineSink : public LineSink {
 public:
  FdLineSink(int fd, const char* name) : fd_(fd), name_(name) { ignore_broken_pipe_signal(); }
  void write_line(std::string_view line) override {
    // The line and its line feed leave in one write, put together on the stack when they fit
    // (every report line does), so that writing a line allocates nothing; longer text (the
    // help) is put together on the heap.
    char on_stack[LINE_ON_STACK];
    std::string on_heap;
    std::string_view bytes;
    if (line.size() < sizeof on_stack) {
      std::memcpy(on_stack, line.data(), line.size());
      on_stack[line.size()] = '\n';
      bytes = std::string_view(on_stack, line.size() + 1);
    } else {
      on_heap.reserve(line.size() + 1);
      on_heap.append(line);
      on_heap += '\n';
      bytes = on_heap;
    }
    MutexLock lock(mutex_);
    if (ended_) return;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        if (n < 0 && errno == EPIPE) return;
        const std::string reason = n < 0 ? os_error(errno).message() : "no byte was written";
        failure_ = Error("cannot write to " + std::string(name_) + ": " + reason);
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  std::optional<Error> failure() {
    MutexLock lock(mutex_);
    return failure_;
  }

 private:
  int fd_;
  const char* name_;
  Mutex mutex_;  // one line at a time
  bool ended_ GUARDED_BY(mutex_) = false;
  std::optional<Error> failure_ GUARDED_BY(mutex_);
};

FdLineSink& stdout_sink() {
  static FdLineSink sink(STDOUT_FILENO, "standard output");
  return sink;
}

}  // namespace

LineSink& stdout_lines() { return stdout_sink(); }

LineSink& stderr_lines() {
  static FdLineSink sink(STDERR_FILENO, "standard error");
  return sink;
}

std::optional<Error> stdout_failure() { return stdout_sink().failure(); }

ProcessArguments process_arguments(int argc, char** argv) {
  ProcessArguments result;
  result.program_name = program_file_name(argc > 0 && argv[0] ? argv[0] : "", false);
  for (int i = 1; i < argc; ++i) result.args.emplace_back(argv[i]);
  return result;
}

}  // namespace qv
