#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "testing/held_process.h"

extern char** environ;

namespace qv::testing {
namespace {

class PosixHeldProcess : public HeldProcess {
 public:
  explicit PosixHeldProcess(pid_t pid) : pid_(pid) {}
  ~PosixHeldProcess() override {
    int status = 0;
    (void)waitpid(pid_, &status, 0);
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  bool wait_ended(std::chrono::milliseconds bound) override {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      siginfo_t info{};
      // WNOWAIT: the child is reported and stays a zombie.
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  const pid_t pid_;
};

}  // namespace

std::unique_ptr<HeldProcess> HeldProcess::start(const std::filesystem::path& program,
                                                const std::string& argument) {
  std::string name = program.string();
  std::string arg = argument;
  std::vector<char*> argv = {name.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
  return std::make_unique<PosixHeldProcess>(pid);
}

}  // namespace qv::testing
