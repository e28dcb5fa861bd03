#include "testing/unprivileged.h"

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::testing {

namespace {

constexpr uid_t NOBODY = 65534;

// Writes all of `text` to `fd`, ignoring failures: the parent sees a short report then.
void write_fully(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

UnprivilegedRun run_unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {std::string("pipe: ") + std::strerror(errno), ""};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {std::string("fork: ") + std::strerror(errno), ""};
  }
  if (pid == 0) {
    close(fds[0]);
    // The first byte tells whether the privileges went: 'r' then the body's output, or 'n'
    // then the reason.
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
      write_fully(fds[1],
                  std::string("n") + "cannot become the user nobody: " + std::strerror(errno));
      _exit(0);
    }
    if (setuid(0) == 0) {
      write_fully(fds[1], "ncould take the privileges back after becoming the user nobody");
      _exit(0);
    }
    write_fully(fds[1], "r" + body());
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (report.empty()) return {"the child ended without a report", ""};
  if (report[0] == 'n') return {report.substr(1), ""};
  return {"", report.substr(1)};
}

}  // namespace qv::testing
