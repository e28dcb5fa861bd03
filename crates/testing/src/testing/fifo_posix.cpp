#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/fifo.h"

namespace qv::testing {

bool make_fifo(const std::filesystem::path& path) { return mkfifo(path.c_str(), 0600) == 0; }

void release_fifo_writer(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // Reads until the writer closes its end (or ten seconds pass), so that it never writes into
  // a FIFO without a reader.
  for (int waited = 0; waited < 100;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 0) {
      ++waited;
      continue;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 && (p.revents & POLLHUP)) break;
    if (n == 0) usleep(10 * 1000);  // no writer yet
  }
  close(fd);
}

}  // namespace qv::testing
