// The real executable swap of a whole process on Linux, in the ways only a process shows: started
// through the dynamic loader, the system calls that make it durable, and a second process's swap
// while the first one's is under way. Each run uses a copy of the e2e host in a temporary
// directory.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::run_process;
using testing::write_all;

// The directory's file names, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary directory `root` with a directory `dir` inside that holds a copy of the e2e host
// as "quorvalen-npu"; the builds a test swaps in and its logs go in `root`, so that `dir` holds
// only what the swap leaves.
class HostCopy {
 public:
  HostCopy() {
    fs::create_directory(dir_);
    fs::copy_file(QV_E2E_HOST, exe());
  }
  fs::path root() const { return temp_.path(); }
  fs::path dir() const { return dir_; }
  fs::path exe() const { return dir_ / "quorvalen-npu"; }

 private:
  testing::TempDir temp_{"qv_swap_process"};
  fs::path dir_ = temp_.path() / "app";
};

// The x86-64 dynamic loader, from its usual paths; empty when there is none.
fs::path system_loader() {
  for (const char* p :
       {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return fs::canonical(p, ec);
  }
  return {};
}

// Started as `ld-linux-x86-64.so.2 PROGRAM`, the process sees the loader at /proc/self/exe. The
// swap must stop before writing anything rather than replace the loader (here a copy of it).
TEST(BinarySwapProcess, StartedThroughTheLoaderItRefusesToReplaceTheLoader) {
  const fs::path loader = system_loader();
  if (loader.empty()) GTEST_SKIP() << "no x86-64 dynamic loader at its usual paths";
  HostCopy h;
  const fs::path loader_copy = h.dir() / "ld-linux-x86-64.so.2";
  fs::copy_file(loader, loader_copy);
  const std::string loader_bytes = read_all(loader_copy);
  const fs::path build = h.root() / "build";
  write_all(build, "a build that must go nowhere\n");

  const testing::ProcessOutput p =
      run_process(loader_copy.string(), {h.exe().string(), "swap", build.string()});
  EXPECT_EQ(p.exit_code, 1) << p.out << p.err;
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err,
            "[OTA UPDATER] Failed to apply binary swap: Failed to resolve current running "
            "executable path\n");
  EXPECT_EQ(names_in(h.dir()), (std::vector<std::string>{"ld-linux-x86-64.so.2", "quorvalen-npu"}));
  EXPECT_EQ(read_all(loader_copy), loader_bytes);

  // Started directly, the same host swaps as usual.
  const testing::ProcessOutput direct = run_process(h.exe().string(), {"swap", build.string()});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(read_all(h.exe()), read_all(build));
}

// For a program traced by strace: LeakSanitizer (of a sanitizer build) cannot run under ptrace
// and would fail the traced program at its exit. Other builds ignore the setting.
constexpr char NO_LEAK_CHECK[] = "ASAN_OPTIONS=detect_leaks=0";

// The staging file reaches the disk before the first rename or link exposes it, and the
// directory after the last rename, as strace sees the real calls (the test file system only
// logs the order in which they are asked for).
TEST(BinarySwapProcess, TheStagingFileAndThenTheDirectoryAreSynced) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "strace is not installed (scripts/lib.sh lists it with the test packages)";
  }
  HostCopy h;
  const fs::path build = h.root() / "build";
  write_all(build, "e2e build 0.2.0 and some bytes\n");
  const fs::path trace = h.root() / "trace";
  // -y: file descriptors with their paths; -qq: no attach and exit notes.
  const testing::ProcessOutput p = run_process(
      "/usr/bin/strace", {"-f", "-y", "-qq", "-o", trace.string(), "-E", NO_LEAK_CHECK, "-e",
                          "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat",
                          h.exe().string(), "swap", build.string()});
  if (p.exit_code != 0 && read_all(trace).empty()) {
    GTEST_SKIP() << "strace cannot trace here: " << p.err;
  }
  ASSERT_EQ(p.exit_code, 0) << p.err;
  ASSERT_EQ(read_all(h.exe()), read_all(build));

  // Each call as "fsync <path>" or "rename"/"link", in order, with its result.
  const std::regex sync_re(R"((?:fsync|fdatasync)\(\d+<([^>]*)>\)\s+=\s+(-?\d+))");
  const std::regex move_re(R"((rename|renameat2?|link|linkat)\(.*\)\s+=\s+(-?\d+))");
  std::vector<std::string> calls;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, sync_re)) {
      calls.push_back("fsync " + m[1].str() + " = " + m[2].str());
    } else if (std::regex_search(line, m, move_re)) {
      calls.push_back(std::string(m[1].str().starts_with("link") ? "link" : "rename") + " = " +
                      m[2].str());
    }
  }
  const std::string staging_sync =
      "fsync " + (h.dir() / ".update_new_").string();  // followed by the pid and ".tmp = 0"
  const std::string dir_sync = "fsync " + h.dir().string() + " = 0";
  const auto first_move = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.starts_with("rename") || c.starts_with("link");
  });
  const auto last_move = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) {
    return c.starts_with("rename") || c.starts_with("link");
  });
  ASSERT_NE(first_move, calls.end()) << ::testing::PrintToString(calls);
  EXPECT_NE(std::find_if(calls.begin(), first_move,
                         [&](const std::string& c) {
                           return c.starts_with(staging_sync) && c.ends_with(".tmp = 0");
                         }),
            first_move)
      << ::testing::PrintToString(calls);
  EXPECT_NE(std::find(last_move.base(), calls.end(), dir_sync), calls.end())
      << ::testing::PrintToString(calls);
}

// Starts `program args...` with its standard output and error in `log`.
pid_t start(const std::string& program, const std::vector<std::string>& args, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two processes of one executable swapping at once take turns. The first is held between its
// link and its final rename (strace delays that rename), and the second is started only then:
// it must wait for the first to finish, and then back up the first one's build, so that the
// path holds the second build and the backup the first. Interleaved, the second would back up
// the old build again and see its new build replaced by the first's delayed rename.
TEST(BinarySwapProcess, ASecondProcessWaitsForTheFirstProcesssSwap) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "strace is not installed (scripts/lib.sh lists it with the test packages)";
  }
  HostCopy h;
  const std::string first(1 << 20, 'x'), second(1 << 20, 'y');
  write_all(h.root() / "first", first);
  write_all(h.root() / "second", second);
  const fs::path backup = h.dir() / "quorvalen-npu.old";

  const pid_t a = start(
      "/usr/bin/strace",
      {"-qq", "-E", NO_LEAK_CHECK, "-e", "trace=rename", "-e", "inject=rename:delay_enter=600000",
       h.exe().string(), "swap", (h.root() / "first").string()},
      h.root() / "first.log");
  ASSERT_GT(a, 0);
  // The backup name appears with the link, just before the delayed rename.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(backup) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!fs::exists(backup)) {
    const int status = exit_status(a);
    GTEST_SKIP() << "strace cannot delay the rename here (status " << status
                 << "): " << read_all(h.root() / "first.log");
  }
  const pid_t b =
      start(h.exe().string(), {"swap", (h.root() / "second").string()}, h.root() / "second.log");
  ASSERT_GT(b, 0);
  EXPECT_EQ(exit_status(a), 0) << read_all(h.root() / "first.log");
  EXPECT_EQ(exit_status(b), 0) << read_all(h.root() / "second.log");

  EXPECT_EQ(names_in(h.dir()), (std::vector<std::string>{"quorvalen-npu", "quorvalen-npu.old"}));
  const std::string host = read_all(QV_E2E_HOST);
  const auto origin = [&](const std::string& content) {
    return content == host     ? "the old build"
           : content == first  ? "the first build"
           : content == second ? "the second build"
                               : "something else";
  };
  EXPECT_STREQ(origin(read_all(h.exe())), "the second build");
  EXPECT_STREQ(origin(read_all(backup)), "the first build");
}

// Whether `path` appears within 20 s.
bool appears(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return fs::exists(path);
}

// A program whose file was removed while it ran (an uninstall, a package upgrade) has no file of
// its own left to replace. /proc/self/exe then reads its last name with " (deleted)" appended:
// a name that no longer stats is no image of the program's, and a file that someone put at
// exactly that text is theirs, which the swap must neither take for the program's image nor touch.
TEST(BinarySwapProcess, AProgramWhoseFileWasRemovedRefusesAndLeavesTheDecoratedNameAlone) {
  for (const bool planted_file : {false, true}) {
    SCOPED_TRACE(planted_file ? "a file at the decorated name" : "nothing at the decorated name");
    HostCopy h;
    const fs::path build = h.root() / "build";
    write_all(build, "a build that must go nowhere\n");
    const fs::path ready = h.root() / "ready", release = h.root() / "release";
    const pid_t host =
        start(h.exe().string(), {"hold", ready.string(), release.string(), "swap", build.string()},
              h.root() / "host.log");
    ASSERT_GT(host, 0);
    ASSERT_TRUE(appears(ready));
    fs::remove(h.exe());
    const fs::path planted = h.dir() / "quorvalen-npu (deleted)";
    if (planted_file) {
      write_all(planted, "a file of the user's own\n");
      fs::permissions(planted, fs::perms::owner_read | fs::perms::owner_write);
    }
    write_all(release, "go\n");

    EXPECT_EQ(exit_status(host), 1);
    EXPECT_EQ(read_all(h.root() / "host.log"),
              "[OTA UPDATER] Failed to apply binary swap: Failed to resolve current running "
              "executable path\n");
    EXPECT_EQ(names_in(h.dir()), planted_file ? std::vector<std::string>{"quorvalen-npu (deleted)"}
                                              : std::vector<std::string>{});
    if (planted_file) {
      EXPECT_EQ(read_all(planted), "a file of the user's own\n");
      EXPECT_EQ(fs::status(planted).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

}  // namespace
}  // namespace qv
