#include "testing/unprivileged.h"

namespace qv::testing {

UnprivilegedRun run_unprivileged(const std::function<std::string()>&) {
  return {"Windows has no unprivileged child process for a test to start", ""};
}

}  // namespace qv::testing
