// The whole updater against a real process: a host program, started from a temporary directory,
// is offered an update served on the loopback interface and replaces its own executable file.
// The signed build and its server come from the e2e_fixture.py fixture (crates/testing/fixtures).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::native_path;
using testing::ProcessOutput;
using testing::run_process;

using testing::read_all;

// What the fixture left: the offer for the signed new build.
struct Offer {
  std::string url, sha256, signature, public_key, size;
  std::string newline_offer_url;  // the same build, its digest text followed by a line feed
};

Offer read_offer() {
  std::istringstream in(read_all(path_from_utf8(native_path(QV_E2E_FIXTURE_DIR "/offer.txt"))));
  Offer o;
  std::getline(in, o.url);
  std::getline(in, o.sha256);
  std::getline(in, o.signature);
  std::getline(in, o.public_key);
  std::getline(in, o.size);
  std::getline(in, o.newline_offer_url);
  return o;
}

// A fresh directory holding a copy of the host under the program's own name.
class HostDir {
 public:
  HostDir() {
    const fs::path host = path_from_utf8(native_path(QV_E2E_HOST));
    exe_ = dir_ / ("quorvalen-npu" + path_display(host.extension()));
    fs::copy_file(host, exe_);
    host_bytes_ = read_all(host);
  }

  const fs::path& exe() const { return exe_; }
  fs::path backup() const {
    fs::path p = exe_;
    p += ".old";
    return p;
  }
  const std::string& host_bytes() const { return host_bytes_; }

  ProcessOutput run(const std::vector<std::string>& args,
                    testing::ChildOutput output = testing::ChildOutput::Collected) const {
    return run_process(path_display(exe_), args, "", std::chrono::seconds(90), output);
  }

  // The directory's file names, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      out.push_back(path_display(e.path().filename()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testing::TempDir temp_{"qv_e2e"};
  fs::path dir_ = temp_.path();
  fs::path exe_;
  std::string host_bytes_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The host's run took the new build from `url` (`size` bytes) and swapped it in; it runs from the
// next start on.
void expect_swapped_in(const HostDir& d, const ProcessOutput& host, const std::string& url,
                       const std::string& size) {
  const std::string exe_name = path_display(d.exe().filename());
  ASSERT_EQ(host.exit_code, 0) << host.out << host.err;
  EXPECT_EQ(host.err, "");
  EXPECT_EQ(lines_of(host.out),
            (std::vector<std::string>{
                "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false",
                "[OTA UPDATER] Securely downloading update binary v0.2.0 from " + url,
                "[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (" + size +
                    " bytes)",
                "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                    path_display(d.exe()),
            }));
  EXPECT_EQ(d.names(), (std::vector<std::string>{exe_name, exe_name + ".old"}));
  EXPECT_EQ(read_all(d.exe()), read_all(path_from_utf8(native_path(QV_E2E_NEW_BUILD))));
  EXPECT_EQ(read_all(d.backup()), d.host_bytes());

  const ProcessOutput next_start = d.run({});
  EXPECT_EQ(next_start.exit_code, 0);
  EXPECT_EQ(next_start.out, "e2e build 0.2.0\n");
}

// With its reader gone before the first line, the host's every write fails: the update still
// runs to its end, and no signal ends the process on the way.
TEST(UpdateEndToEnd, AnUpdateRunsToItsEndWithStandardStreamsClosed) {
  const Offer offer = read_offer();
  HostDir d;
  const ProcessOutput host = d.run({"offer", offer.url, offer.sha256, offer.signature,
                                    offer.public_key},
                                   testing::ChildOutput::ClosedPipes);
  EXPECT_EQ(host.signal, 0);
  ASSERT_EQ(host.exit_code, 0);
  EXPECT_EQ(read_all(d.exe()), read_all(path_from_utf8(native_path(QV_E2E_NEW_BUILD))));
  EXPECT_EQ(read_all(d.backup()), d.host_bytes());
}

TEST(UpdateEndToEnd, AnOfferedBuildReplacesTheRunningExecutable) {
  const Offer offer = read_offer();
  HostDir d;
  const ProcessOutput host =
      d.run({"offer", offer.url, offer.sha256, offer.signature, offer.public_key});
  expect_swapped_in(d, host, offer.url, offer.size);
}

#ifdef QV_E2E_RELEASE_OFFER
// The release tool's whole path: keygen and sign made the offer (e2e_fixture.py), the loopback
// server serves it beside the build, and the host fetches it, reads it with the updater's reader
// and updates itself.
TEST(UpdateEndToEnd, AnOfferMadeByTheReleaseToolIsFetchedVerifiedAndSwappedIn) {
  std::istringstream in(read_all(path_from_utf8(QV_E2E_FIXTURE_DIR "/release_offer.txt")));
  std::string offer_url, public_key, build_url;
  std::getline(in, offer_url);
  std::getline(in, public_key);
  std::getline(in, build_url);
  ASSERT_FALSE(build_url.empty()) << "the fixture left no release tool offer";
  HostDir d;
  const ProcessOutput host = d.run({"fetch-offer", offer_url, public_key});
  expect_swapped_in(d, host, build_url, read_offer().size);
}
#endif

TEST(UpdateEndToEnd, ABuildWithABadSignatureLeavesTheExecutableAlone) {
  Offer offer = read_offer();
  offer.signature[0] = offer.signature[0] == '0' ? '1' : '0';
  HostDir d;

  const ProcessOutput host =
      d.run({"offer", offer.url, offer.sha256, offer.signature, offer.public_key});

  ASSERT_EQ(host.exit_code, 0) << host.out << host.err;
  EXPECT_EQ(host.err,
            "[OTA UPDATER] Background download failed: [OTA SECURITY] Ed25519 signature "
            "verification FAILED \xE2\x80\x94 binary rejected and discarded. Possible "
            "supply-chain tampering detected.\n");
  EXPECT_EQ(d.names(), std::vector<std::string>{path_display(d.exe().filename())});
  EXPECT_EQ(read_all(d.exe()), d.host_bytes());
  EXPECT_EQ(d.run({}).out, "e2e host 0.1.0\n");
}

// The download trims the digest text before comparing it, the swap does not: a digest with a
// line feed, signed over exactly that text, is verified and then refused by the swap, before
// anything is written.
TEST(UpdateEndToEnd, ADigestWithALineFeedIsVerifiedAndThenRefusedByTheSwap) {
  const Offer offer = read_offer();
  HostDir d;
  const ProcessOutput host = d.run({"fetch-offer", offer.newline_offer_url, offer.public_key});
  ASSERT_EQ(host.exit_code, 0) << host.out << host.err;
  EXPECT_EQ(lines_of(host.out),
            (std::vector<std::string>{
                "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false",
                "[OTA UPDATER] Securely downloading update binary v0.2.0 from " + offer.url,
                "[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (" +
                    offer.size + " bytes)",
            }));
  EXPECT_EQ(host.err, "[OTA UPDATER] Failed to apply binary swap: Binary swap aborted: SHA-256 "
                      "digest mismatch. Expected: " + offer.sha256 + "\\n, Got: " +
                      offer.sha256 + "\n");
  EXPECT_EQ(d.names(), std::vector<std::string>{path_display(d.exe().filename())});
  EXPECT_EQ(read_all(d.exe()), d.host_bytes());
}

// A second update in the life of one process goes to the executable's path again, never to
// the backup name that the running image's file has carried since the first one.
TEST(UpdateEndToEnd, ASecondSwapInOneProcessTargetsTheSamePath) {
  HostDir d;
  const std::string exe_name = path_display(d.exe().filename());
  const fs::path builds = d.exe().parent_path().parent_path() /
                          (path_display(d.exe().parent_path().filename()) + "_builds");
  fs::create_directories(builds);
  const std::string first = read_all(path_from_utf8(native_path(QV_E2E_NEW_BUILD)));
  const std::string second = first + std::string(4096, '\0');  // a distinct, still runnable build
  for (const auto& [name, content] : {std::pair{"first", first}, std::pair{"second", second}}) {
    std::ofstream(builds / name, std::ios::binary) << content;
  }

  const ProcessOutput host = d.run(
      {"swap", path_display(builds / "first"), path_display(builds / "second")});
  fs::remove_all(builds);

  const std::string success =
      "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
      path_display(d.exe());
  std::vector<std::string> names = d.names();
  EXPECT_EQ(names.size(), host.exit_code == 0 ? 2u : 3u) << ::testing::PrintToString(names);
  if (host.exit_code == 0) {
    // The image's file can be replaced where it runs (POSIX).
    EXPECT_EQ(lines_of(host.out), (std::vector<std::string>{success, success}));
    EXPECT_EQ(read_all(d.exe()), second);
    EXPECT_EQ(read_all(d.backup()), first);
  } else {
    // Windows keeps the running image's file from being replaced, so the second swap stops
    // before anything moves, the first update in place.
    EXPECT_EQ(lines_of(host.out), std::vector<std::string>{success});
    EXPECT_EQ(host.err,
              "[OTA UPDATER] Failed to apply binary swap: Failed to rename currently running "
              "executable to .old\n");
    EXPECT_EQ(read_all(d.exe()), first);
    EXPECT_EQ(read_all(d.backup()), d.host_bytes());
  }
  EXPECT_EQ(d.run({}).out, "e2e build 0.2.0\n");
}

}  // namespace
}  // namespace qv
