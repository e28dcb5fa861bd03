// Crash safety of the executable swap (POSIX): the host is killed with SIGKILL at many moments
// of a swap of a large build, and after every run the executable's path must hold a complete,
// startable build, the old one or the new one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 200;

using testing::read_all;

// Starts `exe swap build` with its output discarded.
pid_t start_swap(const fs::path& exe, const fs::path& build) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string program = exe.string(), mode = "swap", file = build.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                  const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST(BinarySwapCrash, AKilledSwapLeavesAStartableBuildAtThePath) {
  const fs::path root = fs::temp_directory_path() / ("qv_swap_crash_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string host = read_all(QV_E2E_HOST);
  // The new build padded to 16 MiB, so that writing and syncing it takes a while; trailing bytes
  // do not stop an ELF file from starting.
  std::string build = read_all(QV_E2E_NEW_BUILD);
  build.resize(std::max<std::size_t>(build.size(), 16u << 20), '\x5a');
  const fs::path build_file = root / "build";
  std::ofstream(build_file, std::ios::binary) << build;

  auto fresh_dir = [&](int i) {
    const fs::path dir = root / std::to_string(i);
    fs::create_directories(dir);
    fs::copy_file(QV_E2E_HOST, dir / "quorvalen-npu");
    return dir / "quorvalen-npu";
  };

  // How long a whole run takes when nothing stops it; the kills are spread a little beyond it.
  Clock::duration full{};
  for (int i = 0; i < 3; ++i) {
    const fs::path exe = fresh_dir(-1 - i);
    const auto start = Clock::now();
    const pid_t pid = start_swap(exe, build_file);
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    full = std::max(full, Clock::now() - start);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(read_all(exe), build);
  }
  const auto span = full * 11 / 10;

  int old_builds = 0, new_builds = 0;
  for (int i = 0; i < RUNS; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const fs::path exe = fresh_dir(i);
    const pid_t pid = start_swap(exe, build_file);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(span * i / RUNS);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    const std::string content = read_all(exe);
    const bool is_old = content == host, is_new = content == build;
    ASSERT_TRUE(is_old || is_new) << "the path holds " << content.size() << " bytes";
    const testing::ProcessOutput next_start = testing::run_process(exe.string(), {});
    EXPECT_EQ(next_start.exit_code, 0);
    EXPECT_EQ(next_start.out, is_old ? "e2e host 0.1.0\n" : "e2e build 0.2.0\n");
    (is_old ? old_builds : new_builds)++;
    fs::remove_all(exe.parent_path());
  }
  fs::remove_all(root);

  std::printf(
      "%d runs killed over %lld ms: %d left the old build, %d the new one\n", RUNS,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()),
      old_builds, new_builds);
  RecordProperty("old_builds", old_builds);
  RecordProperty("new_builds", new_builds);
  // Both outcomes occur only when the kills covered the swap from before its start to after
  // its end.
  EXPECT_GT(old_builds, 0);
  EXPECT_GT(new_builds, 0);
}

// Where the file system allows a second name for a file, the executable's path names a complete
// build at every moment of a swap: a watcher that looks at the path as fast as it can during
// whole swaps never finds it missing or of another size than the old or the new build.
TEST(BinarySwapCrash, ThePathNeverGoesMissingDuringASwap) {
  const fs::path root = fs::temp_directory_path() / ("qv_swap_watch_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string build = read_all(QV_E2E_NEW_BUILD);
  const fs::path build_file = root / "build";
  std::ofstream(build_file, std::ios::binary) << build;
  const auto host_size = static_cast<off_t>(fs::file_size(QV_E2E_HOST));
  const auto build_size = static_cast<off_t>(build.size());
  if (link(build_file.c_str(), (root / "probe").c_str()) != 0) {
    fs::remove_all(root);
    GTEST_SKIP() << "no hard links here: the swap renames the running file aside first";
  }

  int looks = 0, bad_looks = 0;
  for (int i = 0; i < 20; ++i) {
    const fs::path dir = root / std::to_string(i);
    fs::create_directories(dir);
    const fs::path exe = dir / "quorvalen-npu";
    fs::copy_file(QV_E2E_HOST, exe);
    const pid_t pid = start_swap(exe, build_file);
    ASSERT_GT(pid, 0);
    int status = 0;
    for (;;) {
      struct stat st;
      ++looks;
      if (stat(exe.c_str(), &st) != 0 || (st.st_size != host_size && st.st_size != build_size)) {
        ++bad_looks;
      }
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(read_all(exe), build);
  }
  fs::remove_all(root);
  std::printf("%d looks at the path during 20 swaps, %d found no complete build\n", looks,
              bad_looks);
  EXPECT_EQ(bad_looks, 0);
}

}  // namespace
}  // namespace qv
