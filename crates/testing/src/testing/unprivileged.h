#ifndef QV_TESTING_UNPRIVILEGED_H_
#define QV_TESTING_UNPRIVILEGED_H_

#include <functional>
#include <optional>
#include <string>

namespace qv::testing {

// What run_unprivileged did: `reason` says why it could not run `body` (empty when it ran), and
// `output` is what `body` returned.
struct UnprivilegedRun {
  std::string reason;
  std::string output;
};

// Runs `body` in a child process that has given up every privilege (POSIX: a forked child that
// becomes the user and group "nobody", 65534, with no supplementary groups), so that the
// system's permission checks apply to it even when the test runs as root, and returns what
// `body` returned. The child shares nothing with this process after the fork: `body` reports
// through its return value only. Call it with no other thread running. Windows has no such
// child: `reason` then says so.
UnprivilegedRun run_unprivileged(const std::function<std::string()>& body);

}  // namespace qv::testing

#endif  // QV_TESTING_UNPRIVILEGED_H_
