// The verified download against a real loopback server, on every platform.

#include "updater/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/utf8.h"
#include "platform/console_control.h"
#include "platform/crypto_hash.h"
#include "platform/http_client.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "updater/build_identity.h"
#include "updater_testing/download_test_support.h"
#include "updater_testing/identity_images.h"

namespace qv::download_test {
namespace {

// `text` with every byte but letters and digits percent-encoded, for a query's value.
std::string escape_query(std::string_view text) {
  std::string escaped;
  for (unsigned char c : text) {
    static const char* hex = "0123456789ABCDEF";
    if (std::isalnum(c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return escaped;
}

TEST(DownloadTest, AcceptsSignedBuildsHoweverTheyArrive) {
  const std::string upper_signature = [] {
    std::string s = good("sig");
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  const std::string size = good("size"), digest = good("sha256");
  const Accepted cases[] = {
      {"declared length", "/build/good/length", digest, good("sig"), size, digest},
      {"chunked, with a trailer", "/build/good/chunked", digest, good("sig"), size, digest},
      {"delimited by close", "/build/good/close", digest, good("sig"), size, digest},
      {"ten redirects of every kind", "/chain/10", digest, good("sig"), size, digest},
      {"the same length declared twice", "/lengths/twice", digest, good("sig"), size, digest},
      // The signed message is the digest text as the offer carries it.
      {"uppercase digest", "/build/good/length", good("sha256_upper"), good("sig_upper"), size,
       digest},
      {"digest with a newline", "/build/good/length", digest + "\n", good("sig_newline"), size,
       digest},
      {"uppercase signature", "/build/good/length", digest, upper_signature, size, digest},
      {"a head of 180 KiB, within the limits", "/big-head/within", digest, good("sig"), size,
       digest},
      // The fragment never goes on the wire (the server would answer 404 to "/...%23top").
      {"a fragment", "/build/good/length#top", digest, good("sig"), size, digest},
      {"a redirect to a fragment", "/redirect?to=%2Fbuild%2Fgood%2Flength%23top", digest,
       good("sig"), size, digest},
      // The scheme in any letter case, read alike by the policy and the client.
      {"a redirect to an upper-case scheme",
       "/redirect?to=" +
           escape_query("HTTP://127.0.0.1:" + server().value("port.http") + "/build/good/length"),
       digest, good("sig"), size, digest},
  };
  for (const Accepted& c : cases) {
    Harness h;
    expect_accepted(c, h, server().url(c.path));
  }
}

TEST(DownloadTest, SeveralDownloadsShareOneClient) {
  Harness h;
  const std::string url = server().url("/build/good/chunked");
  std::vector<std::thread> threads;
  std::vector<std::string> digests(4);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    threads.emplace_back([&, i] {
      Result<std::vector<std::uint8_t>> r = h.download(offer(url));
      digests[i] = r.ok() ? digest_of(r.value()) : r.error().message();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& d : digests) EXPECT_EQ(d, good("sha256"));
}

// An updater that trusts the server's signer and swaps through `fs`.
std::shared_ptr<OtaUpdater> swapping_updater(TaskRuntime& runtime, LineSink& out, LineSink& err,
                                             FileSystem& fs) {
  OtaSettings settings;
  settings.current_version = "0.1.0";
  settings.public_key_hex = server().value("public_key_hex");
  settings.runtime = &runtime;
  settings.out = &out;
  settings.err = &err;
  settings.file_system = &fs;
  static ReadyLauncher ready;
  settings.launcher = &ready;
  return OtaUpdater::create(std::move(settings));
}

// Two newer versions offered at once: both tasks download on workers of their own, verify, and
// swap one after the other (never interleaved) into a directory standing in for the program's.
TEST(DownloadTest, TwoUpdateTasksAtOnceBothLandWithoutInterleaving) {
  testing::TempDir dir("qv_two_tasks");
  const std::filesystem::path exe = dir.path() / "quorvalen-npu";
  testing::write_all(exe, "old build");
  testing::FailingFileSystem fs(exe);
  TaskRuntime runtime(4);
  CapturingSink out, err;
  const std::shared_ptr<OtaUpdater> updater = swapping_updater(runtime, out, err, fs);

  const std::string url = server().url("/build/good/length");
  std::thread other([&] {
    offer_update(updater, offer(server().url("/build/good3/length"), server().value("good3.sha256"),
                                server().value("good3.sig"), "0.3.0"));
  });
  offer_update(updater, offer(url));
  other.join();
  ASSERT_TRUE(runtime.wait_idle(60s));

  EXPECT_EQ(err.text(), "");
  int swaps = 0;
  for (const std::string& line : out.lines()) {
    swaps += line.starts_with("[OTA UPDATER] Atomic binary swap successful.") ? 1 : 0;
  }
  EXPECT_EQ(swaps, 2);
  // Each swap put its build in place; the second moved the first one's aside.
  const std::string build = testing::read_all(exe),
                    before = testing::read_all(dir.path() / "quorvalen-npu.old");
  EXPECT_EQ(std::to_string(build.size()), good("size"));
  EXPECT_EQ(std::to_string(before.size()), good("size"));
  EXPECT_NE(build, before);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".update_new_4242.tmp"));
}

// What happened on several threads, in order, and a wait for one thing to have happened.
class Events {
 public:
  void note(const std::string& event) {
    MutexLock lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // False when `event` had not happened within `bound`.
  bool wait_for(const std::string& event, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    MutexLock lock(mutex_);
    while (std::find(events_.begin(), events_.end(), event) == events_.end()) {
      if (lock.wait_until(changed_, deadline) == std::cv_status::timeout) return false;
    }
    return true;
  }
  std::string text() const {
    MutexLock lock(mutex_);
    std::string out;
    for (const std::string& e : events_) out += (out.empty() ? "" : ", ") + e;
    return out;
  }

 private:
  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_ GUARDED_BY(mutex_);
};

// A console request (Ctrl+C, a closed console window) that arrives while an update task is in
// the swap's critical steps must wait for them: the task guards its swap with the process's
// console requests. The final rename is held until the test lets it go; a request made meanwhile
// from another thread must return only after it. A request marks the process for good, so the
// case runs in a child process of its own.
TEST(DownloadTest, AConsoleRequestWaitsForTheUpdateTasksCriticalSteps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    class HeldFinalRename : public testing::FailingFileSystem {
     public:
      HeldFinalRename(const std::filesystem::path& exe, Events& events)
          : FailingFileSystem(exe), exe_(exe), events_(events) {}
      Result<void> rename_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to) override {
        if (to != exe_) return FailingFileSystem::rename_replacing(from, to);
        events_.note("the final rename began");
        if (!events_.wait_for("the rename let go", 20s)) std::_Exit(2);
        Result<void> r = FailingFileSystem::rename_replacing(from, to);
        events_.note("the final rename ended");
        return r;
      }

     private:
      const std::filesystem::path exe_;
      Events& events_;
    };
    testing::TempDir dir("qv_console_request");
    const std::filesystem::path exe = dir.path() / "quorvalen-npu";
    testing::write_all(exe, "old build");
    Events events;
    HeldFinalRename fs(exe, events);
    TaskRuntime runtime(2);
    CapturingSink out, err;
    offer_update(swapping_updater(runtime, out, err, fs),
                 offer(server().url("/build/good/length")));
    if (!events.wait_for("the final rename began", 30s)) std::_Exit(3);
    std::thread request([&] {
      console_requests().hold();
      events.note("the request returned");
    });
    // Time for a request that does not wait to return; then the rename goes on.
    std::this_thread::sleep_for(200ms);
    events.note("the rename let go");
    request.join();
    if (!runtime.wait_idle(60s)) std::_Exit(4);
    std::fprintf(stderr, "%s; %s\n", events.text().c_str(),
                 err.text().empty() ? "no errors" : err.text().c_str());
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "the final rename began, the rename let go, the final rename ended, the request "
              "returned; no errors");
}

// Begins the runtime's shutdown on a thread of its own when a line starting with `trigger` is
// written (or when begin_shutdown() is called), and returns from that line once shutdown has
// begun (no section can start any more). Keeps what the updater's sinks held at the moment
// shutdown() returned: what a program that ends there has written.
class ShutdownAtLine : public LineSink {
 public:
  ShutdownAtLine(TaskRuntime& runtime, std::string trigger, const CapturingSink& err)
      : runtime_(runtime), trigger_(std::move(trigger)), err_(err) {}
  ~ShutdownAtLine() override { join(); }

  void write_line(std::string_view line) override {
    lines_.write_line(line);
    if (trigger_.empty() || !line.starts_with(trigger_)) return;
    begin_shutdown();
    while (runtime_.begin_uninterruptible()) std::this_thread::yield();
  }
  void begin_shutdown() {
    if (shutdown_.joinable()) return;
    shutdown_ = std::thread([this] {
      runtime_.shutdown();
      out_at_shutdown_ = lines_.lines();
      err_at_shutdown_ = err_.lines();
    });
  }
  std::vector<std::string> lines() const { return lines_.lines(); }
  void join() {
    if (shutdown_.joinable()) shutdown_.join();
  }
  // Valid after join().
  const std::vector<std::string>& out_at_shutdown() const { return out_at_shutdown_; }
  const std::vector<std::string>& err_at_shutdown() const { return err_at_shutdown_; }

 private:
  TaskRuntime& runtime_;
  const std::string trigger_;
  const CapturingSink& err_;
  CapturingSink lines_;
  std::thread shutdown_;
  std::vector<std::string> out_at_shutdown_;
  std::vector<std::string> err_at_shutdown_;
};

// Once the last body byte has arrived, the checks and the swap run to their end even when the
// program ends meanwhile, and shutdown() returns only after them; a task still downloading when
// it ends leaves nothing behind, and shutdown() does not wait for it.
TEST(DownloadTest, TheEndOfTheProgramSparesAVerifiedBuildFromTheLastByteOn) {
  const std::string url = server().url("/build/good/length");
  const std::string stalling = server().url("/stall-body?" + unique_path("at="));
  const std::string verified =
      "[OTA UPDATER] SHA-256 integrity verified successfully for v0.2.0 (" + good("size") +
      " bytes)";
  struct Case {
    const char* name;
    std::string url;
    std::string trigger;  // the line at which shutdown begins; empty: once the head has arrived
    bool swapped;
    std::string late_err;  // what the task abandoned at shutdown writes when it ends after all
  };
  const Case cases[] = {
      {"before the request", url, sending_line(url), false, ""},
      {"after the checks, before the swap", url, verified, true, ""},
      // A body that stalls (for 3 s, then the server closes): the task waits on the network,
      // so shutdown does not wait for it.
      {"while the body stalls", stalling, "", false,
       std::string("[OTA UPDATER] Background download failed: ") + READING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("qv_shutdown");
    const std::filesystem::path exe = dir.path() / "quorvalen-npu";
    testing::write_all(exe, "old build");
    testing::FailingFileSystem fs(exe);
    TaskRuntime runtime(2);
    CapturingSink err;
    ShutdownAtLine out(runtime, c.trigger, err);
    offer_update(swapping_updater(runtime, out, err, fs), offer(c.url));
    if (c.trigger.empty()) {
      const std::string path = c.url.substr(c.url.find("/stall-body"));
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!was_requested(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(was_requested(path));
      std::this_thread::sleep_for(300ms);  // the head and the first bytes follow at once
      out.begin_shutdown();
    }
    ASSERT_TRUE(runtime.wait_idle(60s));
    out.join();

    std::vector<std::string> lines = {
        "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false",
        sending_line(c.url)};
    if (c.swapped) {
      lines.push_back(verified);
      lines.push_back("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                      path_display(exe));
    }
    EXPECT_EQ(out.out_at_shutdown(), lines);
    EXPECT_EQ(out.err_at_shutdown(), std::vector<std::string>{});
    EXPECT_EQ(out.lines(), lines);
    EXPECT_EQ(err.text(), c.late_err.empty() ? "" : c.late_err + "\n");
    EXPECT_EQ(std::to_string(testing::read_all(exe).size()),
              c.swapped ? good("size") : std::to_string(std::strlen("old build")));
    EXPECT_EQ(fs.calls().empty(), !c.swapped);
  }
}

TEST(DownloadTest, RefusesWhatTheServerAnswers) {
  const std::string http_error = "Update server returned HTTP error: ";
  const Refused cases[] = {
      {"404", server().url("/status/404"), http_error + "404 Not Found"},
      {"500", server().url("/status/500"), http_error + "500 Internal Server Error"},
      {"a code without a phrase", server().url("/status/520"),
       http_error + "520 <unknown status code>"},
      {"a redirect status without a Location is final", server().url("/no-location"),
       http_error + "302 Found"},
      {"a declared length over the cap, before any body byte", server().url("/declared-over"),
       TOO_LARGE},
      // Lengths that do not fit in 63 or 64 bits are still lengths over the cap.
      {"a declared length of 2^63", server().url("/declared/9223372036854775808"), TOO_LARGE},
      {"a declared length of 2^64 - 1", server().url("/declared/18446744073709551615"), TOO_LARGE},
      {"a declared length of 25 digits", server().url("/declared/1000000000000000000000000"),
       TOO_LARGE},
      // Only a head's first line is its status line: a field named like one hides nothing.
      {"a declared length over the cap, then a field 'HTTP/x: y'",
       server().url("/declared/209715200?field=HTTP%2Fx%3A%20y"), TOO_LARGE},
      {"two lengths that disagree", server().url("/lengths/conflict"), SENDING, true},
      {"a list of lengths that disagree", server().url("/lengths/list-conflict"), SENDING, true},
      {"a body cut short of its length", server().url("/truncated/length"), READING, true},
      // Judged from the head's own text, alike on every platform, before any body byte.
      {"a transfer coding other than chunked", server().url("/coded"), SENDING, true},
      {"a head over 256 KiB", server().url("/big-head/total"), SENDING, true},
      {"nothing listening", "http://127.0.0.1:1/build.exe", SENDING, true},
      {"more than ten redirects", server().url("/chain/11"), SENDING, true},
      {"a self-signed certificate",
       server().url("/build/good/length", "https://127.0.0.1", "self_signed"), SENDING, true},
      {"a certificate from a CA the system does not trust",
       server().url("/build/good/length", "https://localhost", "test_ca"), SENDING, true},
  };
  for (const Refused& c : cases) {
    Harness h(c.timeout);
    expect_refused(c, h);
  }
}

// The budget runs from the request to the last body byte, and ends the download at its end
// whatever the server's pace: a head or a body that trickles in keeps no wait going past it.
TEST(DownloadTest, RefusesWhatTakesLongerThanTheBudget) {
  const Refused cases[] = {
      {"a server that never answers", server().url("/stall-head"), SENDING, true, good("sha256"),
       good("sig"), 1s},
      {"a body that stalls", server().url("/stall-body"), READING, true, good("sha256"),
       good("sig"), 1s},
      // Wine's WinHTTP reads on from a chunk's last byte to the next size line inside the call.
      {"a chunked body that stalls after a chunk's data", server().url("/stall-after-chunk"),
       READING, true, good("sha256"), good("sig"), 1s},
      // Five hops of 0.4 s: each is well inside the budget, the chain is not.
      {"a redirect chain slower than the budget", server().url("/slow-chain/5"), SENDING, true,
       good("sha256"), good("sig"), 1s},
      // 1.2 s to the redirect, then 1.2 s of body: only what is left of the budget goes on.
      {"a body after a slow redirect", server().url("/slow-redirect"), READING, true,
       good("sha256"), good("sig"), 2s},
      {"a head of one byte a second", server().url("/trickle-head/1000"), SENDING, true,
       good("sha256"), good("sig"), 3s},
      {"a body of one byte a second", server().url("/trickle-body/1/1000"), READING, true,
       good("sha256"), good("sig"), 3s},
      {"a body of 1 KiB every 250 ms", server().url("/trickle-body/1024/250"), READING, true,
       good("sha256"), good("sig"), 3s},
      // Chunk framing that the client's library holds between two reads ends no wait sooner.
      {"a chunked body of one byte a second", server().url("/trickle-chunked/1/1000"), READING,
       true, good("sha256"), good("sig"), 3s},
      {"a chunked body of 1 KiB every 250 ms", server().url("/trickle-chunked/1024/250"), READING,
       true, good("sha256"), good("sig"), 3s},
      // A read that asks for more than has arrived, made once the server sent fast, waits on.
      {"a chunked body that slows to a byte at a time", server().url("/burst-then-trickle"),
       READING, true, good("sha256"), good("sig"), 3s},
  };
  for (const Refused& c : cases) {
    Harness h(c.timeout);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Error> e = expect_refused(c, h);
    const auto took = std::chrono::steady_clock::now() - start;
    // A bound for a hang, not a measure of speed.
    EXPECT_LT(took, c.timeout + 5s) << c.name;
    ASSERT_TRUE(e && e->cause()) << c.name;
    EXPECT_NE(e->cause()->message().find("timed out"), std::string::npos)
        << c.name << ": " << e->cause()->message();
  }
}

TEST(DownloadTest, RefusesBuildsThatDoNotVerify) {
  const std::string url = server().url("/build/good/length");
  const std::string empty = server().value("empty.sha256");
  const std::string mismatch = "Cryptographic integrity mismatch! Expected SHA-256: ";
  const Refused cases[] = {
      // The digest comes first, signed or not.
      {"wrong digest, signed", url, mismatch + empty + ", Computed: " + good("sha256"), false,
       empty, server().value("empty.sig")},
      {"wrong digest, unsigned", url, mismatch + empty + ", Computed: " + good("sha256"), false,
       empty, std::nullopt},
      {"204 against the build's digest", server().url("/build/empty/length"),
       mismatch + good("sha256") + ", Computed: " + empty},
      {"no signature", url, ABSENT, false, good("sha256"), std::nullopt},
      {"empty signature", url, FORGED, true, good("sha256"), ""},
      {"signature over the raw bytes", url, FORGED, true, good("sha256"), good("sig_raw")},
      {"signature over the binary digest", url, FORGED, true, good("sha256"), good("sig_binary")},
      {"signature over another spelling of the digest", url, FORGED, true, good("sha256_upper"),
       good("sig")},
      // Quoted with its control characters made visible, so that it prints no line of its own.
      {"a digest that carries a line and a terminal control", url,
       mismatch + good("sha256") + "\\n[OTA UPDATER] Atomic binary swap successful\\u{1b}[0m" +
           ", Computed: " + good("sha256"),
       false, good("sha256") + "\n[OTA UPDATER] Atomic binary swap successful\x1b[0m", good("sig")},
  };
  for (const Refused& c : cases) {
    Harness h;
    expect_refused(c, h);
  }
}

// Once the digest and the signature hold, the build's own record must name what the offer says:
// this program, this platform, the offered version. Every build here is honestly signed.
TEST(DownloadTest, RefusesABuildThatIsNotWhatTheOfferSays) {
  const std::string p(RUNNING_PLATFORM);
  const std::string other = p == "linux-x86_64" ? "windows-x86_64" : "linux-x86_64";
  const std::string offered = ", not quorvalen-npu 0.2.0 for " + p + ". Binary discarded.";
  const std::string rejected = "[OTA SECURITY] Update v0.2.0 rejected — the signed build ";
  const auto signed_build = [&](const std::string& name, const std::string& message, bool cause) {
    return Refused{
        name,  server().url("/build/" + name + "/length"), message,
        cause, server().value(name + ".sha256"),           server().value(name + ".sig")};
  };
  const Refused cases[] = {
      {"an empty body", server().url("/build/empty/length"),
       "[OTA SECURITY] Update v0.2.0 rejected — the signed file is not a runnable build: not an "
       "executable: no ELF or PE header. Binary discarded.",
       false, server().value("empty.sha256"), server().value("empty.sig")},
      signed_build("good3", rejected + "is quorvalen-npu 0.3.0 for " + p + offered, false),
      signed_build("other-platform", rejected + "is quorvalen-npu 0.2.0 for " + other + offered,
                   false),
      signed_build("other-product", rejected + "is quorvalen-npu-release 0.2.0 for " + p + offered,
                   false),
  };
  for (const Refused& c : cases) {
    Harness h;
    expect_refused(c, h);
  }
}

// The offered version must be the record's, every piece of it a number (none dropped), in as many
// places: otherwise the build would be installed under another label, and each spelling of it
// would count as a new version. The record here says 0.2.0.
TEST(CheckBuildIdentityTest, TheOfferedVersionIsTheRecordsVersion) {
  const std::vector<std::uint8_t> build = identity_test::minimal_elf(
      identity_test::note(PRODUCT_NAME, "linux-x86_64", "0.2.0", identity_test::KEY));
  const struct {
    const char* offered;
    bool ok;
  } cases[] = {
      {"0.2.0", true},      {"v0.2.0", true},  // the version rule's leading 'v'
      {"\t0.2.0 ", true},                      // and its white space
      {"0.2.1-rc1", false},                    // would read as 0.2
      {"0.2.0-rc1", false}, {"0.2.x", false},  {"0.2.0 (x)", false}, {"0.2.0.", false},
      {"0..2.0", false},    {"V0.2.0", false}, {"0.2", false},       {"0.2.0.0", false},
      {"0.3.0", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    UpdateMetadata record;
    record.version_available = c.offered;
    const Result<void> r = check_build_identity(record, build, "linux-x86_64");
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      const std::string offered = escape_control_characters(c.offered);
      std::string expected = "[OTA SECURITY] Update v";
      expected.append(offered)
          .append(" rejected — the signed build is quorvalen-npu 0.2.0 for linux-x86_64, not ")
          .append("quorvalen-npu ")
          .append(offered)
          .append(" for linux-x86_64. Binary discarded.");
      EXPECT_EQ(r.error().message(), expected);
    }
  }
}

TEST(DownloadTest, RefusesASignatureUnderAnotherKey) {
  // The compiled-in signer key did not sign the test builds.
  Harness h(20s, "", "");
  const Refused c{"compiled-in key", server().url("/build/good/length"), FORGED, true};
  expect_refused(c, h);
}

// A server certified by the test CA is refused by the system store alone
// (RefusesWhatTheServerAnswers) and accepted once the CA is added. (By its IP address too, on
// POSIX: download_posix_test.cpp. Wine's WinHTTP matches DNS names only.)
// A server that asks for a client certificate without requiring one is answered without one
// (WinHTTP: the request is sent again once, saying so), in TLS 1.3 and in TLS 1.2.
TEST(DownloadTest, AcceptsAServerCertifiedByAnAddedCa) {
  const std::string digest = good("sha256");
  for (const char* port : {"test_ca", "client_cert_optional", "client_cert_optional_tls12"}) {
    SCOPED_TRACE(port);
    Harness h(20s, server().value("ca_file"));
    expect_accepted({"localhost", "", digest, good("sig"), good("size"), digest}, h,
                    server().url("/build/good/length", "https://localhost", port));
  }
}

// Certificates that the added CA does not vouch for this machine: leaves of its own that do not
// name this machine in a DNS or IP subjectAltName, and a leaf that it did not issue.
TEST(DownloadTest, WithAnAddedCaStillRefusesWhatItDoesNotVouchFor) {
  const auto at = [](const char* port_name) {
    return server().url("/build/good/length", "https://localhost", port_name);
  };
  const Refused cases[] = {
      {"a leaf for another host name", at("other_host"), SENDING, true},
      {"a leaf naming localhost in its common name only", at("cn_only"), SENDING, true},
      // Only DNS and IP names can name a host; with any other the common name would count.
      {"a leaf naming localhost in its common name, with an e-mail subjectAltName only",
       at("email_only"), SENDING, true},
      {"a self-signed leaf", at("self_signed"), SENDING, true},
      // The chain ends at the added CA, through an intermediate that the CA made no CA.
      {"a leaf under an intermediate that is no CA", at("under_not_a_ca"), SENDING, true},
  };
  for (const Refused& c : cases) {
    Harness h(20s, server().value("ca_file"));
    expect_refused(c, h);
  }
}

// The server offers TLS 1.0 and 1.1 only, with a certificate that would otherwise pass. On POSIX
// to a libcurl whose OpenSSL defaults allow both (its configuration is read when libcurl loads,
// which in a test process of its own is this test's first request). Under Wine the TLS library
// refuses both whatever WinHTTP asks, so there the row cannot tell the client's floor from it.
TEST(DownloadTest, RefusesTlsOlderThan12) {
  testing::set_environment_variable("OPENSSL_CONF", server().value("legacy_openssl_conf"));
  Harness h(20s, server().value("ca_file"));
  expect_refused(
      {"TLS 1.1", server().url("/build/good/length", "https://localhost", "tls11"), SENDING, true},
      h);
}

// Refused redirect targets are never contacted: the server would log a request for the canary.
TEST(DownloadTest, RefusesRedirectsOutsideThePolicyBeforeContactingThem) {
  const std::string canary = unique_path("/canary/");
  const std::string port = server().value("port.http");
  const std::string targets[] = {
      "http://evil.example/",
      "http://127.0.0.1:80@evil.example/",
      // Text that begins like loopback, with the real host (this server) after the userinfo.
      "http://127.0.0.1:1@localhost:" + port + canary,
      "http://localhost@127.0.0.1:" + port + canary,
      "ftp://127.0.0.1:" + port + canary,
      // Spellings that a URL library would normalise to this server: judged as written (the
      // scheme's letter case aside, which RFC 3986 makes no difference).
      "HTTP://127.0.0.2:" + port + canary,
      "http:/127.0.0.1:" + port + canary,
      "http://%6c%6fcalhost:" + port + canary,
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    Harness h;
    const std::string url = server().url("/redirect?to=" + escape_query(target));
    const std::optional<Error> e = expect_refused({target, url, SENDING, true}, h);
    // Refused by the policy, not failed trying to reach it.
    ASSERT_TRUE(e && e->cause());
    EXPECT_NE(e->cause()->message().find("refused"), std::string::npos) << e->cause()->message();
  }
  EXPECT_FALSE(was_requested(canary));
}

// URLs whose authority ends at a '?' or '#' before an '@': the policy sees a loopback host, so
// the client must connect there and request exactly the rest, never to what follows the '@'
// (127.0.0.2, a listener that would serve the good build). As the offer's URL, and as a redirect
// target from plain http and from https.
TEST(DownloadTest, ConnectsOnlyToTheHostThePolicyJudged) {
  const std::string port = server().value("port.http");
  const std::string other = "@127.0.0.2:" + server().value("port.other_host_ip");
  const std::string canary = unique_path("/canary/");
  const std::string not_found = "Update server returned HTTP error: 404 Not Found";
  struct Case {
    std::string url;
    std::string message;
    std::string requested;  // the target the loopback server must have seen, if any
  };
  const Case cases[] = {
      {"http://localhost?" + other + canary, SENDING, ""},  // port 80: nothing listens there
      {"http://localhost#" + other + canary, SENDING, ""},
      {"http://localhost:" + port + "?" + other + canary, not_found, "/?" + other + canary},
      {"http://127.0.0.1:" + port + "#" + other + canary, not_found, "/"},
  };
  const std::string via_https = server().url("/redirect?to=", "https://localhost", "test_ca");
  for (const Case& c : cases) {
    for (const std::string& url : {c.url, server().url("/redirect?to=" + escape_query(c.url)),
                                   via_https + escape_query(c.url)}) {
      SCOPED_TRACE(url);
      Harness h(20s, server().value("ca_file"));
      expect_refused({url, url, c.message, c.message == SENDING}, h);
      if (!c.requested.empty()) {
        EXPECT_TRUE(was_requested(c.requested));
      }
    }
  }
  EXPECT_EQ(server().requested_paths("other_host_log"), std::vector<std::string>{});
}

// Control characters in the offered version show escaped in every line that quotes it, so that
// it forges none of the updater's own: white space around the record's version, which passes,
// and a version followed by a line of the updater's, which the identity check refuses (it names
// no version) after the first progress line.
TEST(DownloadTest, ProgressLinesShowControlCharactersInTheVersionEscaped) {
  const std::string url = server().url("/build/good/length");
  const std::string downloading = "[OTA UPDATER] Securely downloading update binary ";
  const std::string verified = "[OTA UPDATER] SHA-256 integrity verified successfully for ";
  {
    Harness h;
    Result<std::vector<std::uint8_t>> r =
        h.download(offer(url, good("sha256"), good("sig"), "\t0.2.0\n"));
    ASSERT_TRUE(r.ok()) << r.error().report();
    EXPECT_EQ(h.out.lines(),
              (std::vector<std::string>{downloading + "v\\t0.2.0\\n from " + url,
                                        verified + "v\\t0.2.0\\n (" + good("size") + " bytes)"}));
  }
  Harness h;
  Result<std::vector<std::uint8_t>> r = h.download(
      offer(url, good("sha256"), good("sig"), "0.2.0\n[OTA UPDATER] Atomic binary swap\t\x01"));
  const std::string shown = "0.2.0\\n[OTA UPDATER] Atomic binary swap\\t\\u{1}";
  ASSERT_FALSE(r.ok());
  const std::string p(RUNNING_PLATFORM);
  EXPECT_EQ(r.error().message(), "[OTA SECURITY] Update v" + shown +
                                     " rejected — the signed build is quorvalen-npu 0.2.0 for " +
                                     p + ", not quorvalen-npu " + shown + " for " + p +
                                     ". Binary discarded.");
  EXPECT_EQ(h.out.lines(), (std::vector<std::string>{downloading + "v" + shown + " from " + url}));
}

// A redirect is followed as soon as its head has arrived: a body that never ends is never read.
// Reading it would end at the budget's end, and the next hop may still fit in the little left, so
// the download must also end well within the budget.
TEST(DownloadTest, FollowsARedirectWithoutReadingItsBody) {
  const std::chrono::milliseconds budget = 2s;
  Harness h(budget);
  const std::string digest = good("sha256");
  const auto start = std::chrono::steady_clock::now();
  expect_accepted({"endless 302", "", digest, good("sig"), good("size"), digest}, h,
                  server().url("/redirect-endless"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, budget / 2);
}

// A plain-http download stays on this machine, whatever proxy the environment names. (Other
// tests share the proxy's log: this one looks for its own request.)
TEST(DownloadTest, NeverSendsPlainHttpThroughAProxy) {
  testing::set_environment_variable("http_proxy", server().url("", "http://127.0.0.1", "proxy"));
  Harness h;
  const std::string digest = good("sha256");
  const std::string path = unique_path("/build/good/length?");
  expect_accepted({"http_proxy set", "", digest, good("sig"), good("size"), digest}, h,
                  server().url(path));
  for (const std::string& line : server().requested_paths("proxy_log")) {
    EXPECT_EQ(line.find(path), std::string::npos) << line;
  }
}

// The buffer's memory is the one thing a server's declared length decides: when it cannot be had,
// the download fails like a failed read, and nothing is thrown through the client.
TEST(DownloadBufferTest, AReservationThatFailsFailsTheDownload) {
  HttpClientSettings settings;
  settings.timeout = 20s;
  const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(settings);
  for (const char* path : {"/build/good/length", "/build/good/chunked"}) {
    SCOPED_TRACE(path);
    DownloadBuffer buffer([](std::vector<std::uint8_t>&, std::size_t) { return false; });
    const std::optional<HttpFailure> f = client->get(server().url(path), buffer);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->stage, HttpFailure::Stage::Handler);
    EXPECT_EQ(f->error.message(), READING);
    ASSERT_NE(f->error.cause(), nullptr);
    EXPECT_TRUE(f->error.cause()->message().starts_with("cannot reserve "))
        << f->error.cause()->message();
    EXPECT_TRUE(buffer.take().empty());
  }
  // The real reservation reports what the standard library throws instead of throwing it.
  std::vector<std::uint8_t> bytes;
  EXPECT_FALSE(DownloadBuffer::reserve_or_fail(bytes, bytes.max_size() + 1));
}

// Logs the buffer's reservations and its first body byte, in order. A reservation that moves
// bytes already held first overwrites their old place, then fills the new one from the body the
// test sent (body()), so that a digest still reading the old place comes out wrong.
class ReservationLog : public DownloadBuffer {
 public:
  ReservationLog() : DownloadBuffer(&reserve_and_log) { events().clear(); }
  Result<void> on_body(std::span<const std::uint8_t> chunk) override {
    if (!body_seen_) events().push_back("first body byte");
    body_seen_ = true;
    return DownloadBuffer::on_body(chunk);
  }
  // Shared by every instance: the reservation hook is a plain function.
  static std::vector<std::string>& events() {
    static std::vector<std::string> log;
    return log;
  }
  static std::vector<std::uint8_t>& body() {
    static std::vector<std::uint8_t> sent;
    return sent;
  }

 private:
  static bool reserve_and_log(std::vector<std::uint8_t>& bytes, std::size_t capacity) {
    events().push_back("reserve " + std::to_string(capacity));
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xA5});
    std::vector<std::uint8_t> moved;
    if (!reserve_or_fail(moved, capacity)) return false;
    moved.assign(body().begin(), body().begin() + static_cast<std::ptrdiff_t>(bytes.size()));
    bytes.swap(moved);
    return true;
  }
  bool body_seen_ = false;
};

// The buffer is reserved once, with the head: the declared length, or without one the cap (of
// which the system backs only what the body writes). It then never grows while the body
// arrives, so a large build never costs a copy of itself (or twice its size at once).
TEST(DownloadBufferTest, ReservesOnceWithTheHeadBeforeTheFirstBodyByte) {
  HttpClientSettings settings;
  settings.timeout = 20s;
  const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(settings);
  const std::string cap = std::to_string(MAX_DOWNLOAD_BYTES);
  const std::pair<const char*, std::string> cases[] = {
      {"/build/good/length", good("size")},
      {"/build/good/chunked", cap},
      {"/build/good/close", cap},
  };
  for (const auto& [path, reserved] : cases) {
    SCOPED_TRACE(path);
    ReservationLog buffer;
    EXPECT_FALSE(client->get(server().url(path), buffer).has_value());
    EXPECT_EQ(ReservationLog::events(),
              (std::vector<std::string>{"reserve " + reserved, "first body byte"}));
    EXPECT_EQ(encode_hex_lower(buffer.digest().value()), good("sha256"));
    EXPECT_EQ(std::to_string(buffer.take().size()), good("size"));
  }
}

// A body longer than its head declared (which neither client delivers, but the buffer does not
// rely on that) moves the bytes once, to a reservation of the cap; the digest's thread has let
// go of them first, and every byte is hashed in order. The declared part arrives in one piece,
// so that the thread is still hashing it when the rest comes and the bytes move.
TEST(DownloadBufferTest, ABodyLongerThanDeclaredMovesOnceToTheCap) {
  constexpr std::size_t DECLARED = 16 * BackgroundSha256::HASH_BATCH_BYTES;
  std::vector<std::uint8_t>& body = ReservationLog::body();
  body.resize(DECLARED + 100000);
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  ReservationLog buffer;
  ASSERT_TRUE(buffer.on_head({200, DECLARED}).ok());
  ASSERT_TRUE(buffer.on_body(std::span(body).first(DECLARED)).ok());
  ASSERT_TRUE(buffer.on_body(std::span(body).subspan(DECLARED)).ok());
  EXPECT_EQ(ReservationLog::events(),
            (std::vector<std::string>{"reserve " + std::to_string(DECLARED), "first body byte",
                                      "reserve " + std::to_string(MAX_DOWNLOAD_BYTES)}));
  EXPECT_EQ(encode_hex_lower(buffer.digest().value()), encode_hex_lower(sha256(body).value()));
  EXPECT_EQ(buffer.take(), body);
}

// The digest's second thread makes the reservation's pages resident ahead of the body, from the
// end of what has arrived up to the declared end, and no further.
TEST(DownloadBufferTest, MakesTheReservationResidentAheadOfTheBody) {
  constexpr std::size_t DECLARED = 3 * BackgroundSha256::HASH_BATCH_BYTES;
  constexpr std::size_t PIECE = std::size_t{16} * 1024;
  Mutex mutex;
  std::vector<std::pair<const std::uint8_t*, std::size_t>> requests;
  BackgroundSha256Calls calls = BackgroundSha256Calls::system();
  calls.populate = [&](std::uint8_t* data, std::size_t size) {
    MutexLock lock(mutex);
    requests.emplace_back(data, size);
  };
  const auto requested = [&] {
    MutexLock lock(mutex);
    std::size_t total = 0;
    for (const auto& r : requests) total += r.second;
    return total;
  };
  DownloadBuffer buffer(&DownloadBuffer::reserve_or_fail, std::move(calls));
  const std::vector<std::uint8_t> piece(PIECE, std::uint8_t{0x5A});
  ASSERT_TRUE(buffer.on_head({200, DECLARED}).ok());
  ASSERT_TRUE(buffer.on_body(piece).ok());
  const auto deadline = std::chrono::steady_clock::now() + 1min;  // for any loaded machine
  while (requested() < DECLARED - PIECE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  static_cast<void>(buffer.digest());
  const std::vector<std::uint8_t> bytes = buffer.take();
  EXPECT_EQ(requested(), DECLARED - PIECE);
  MutexLock lock(mutex);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().first, bytes.data() + PIECE);
}

// Where the reservation is the cap rather than the body's declared length (none was declared,
// or the body outgrew it and moved), its pages are made resident only a short way past what has
// arrived: a body ending well below the cap must not leave megabytes resident after itself.
TEST(DownloadBufferTest, KeepsThePageRequestsCloseWhereTheCapIsReserved) {
  constexpr std::size_t PIECE = std::size_t{16} * 1024;
  constexpr std::size_t DECLARED = BackgroundSha256::HASH_BATCH_BYTES;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> declared;
    std::size_t body;  // bytes sent, in one piece
  };
  const Case cases[] = {
      {"no declared length", std::nullopt, PIECE},
      {"longer than declared", DECLARED, DECLARED + PIECE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex mutex;
    std::vector<std::pair<const std::uint8_t*, const std::uint8_t*>> requests;  // [first, last)
    BackgroundSha256Calls calls = BackgroundSha256Calls::system();
    calls.populate = [&](std::uint8_t* data, std::size_t size) {
      MutexLock lock(mutex);
      requests.emplace_back(data, data + size);
    };
    DownloadBuffer buffer(&DownloadBuffer::reserve_or_fail, std::move(calls));
    const std::vector<std::uint8_t> body(c.body, std::uint8_t{0x5A});
    ASSERT_TRUE(buffer.on_head({200, c.declared}).ok());
    ASSERT_TRUE(buffer.on_body(body).ok());
    const auto deadline = std::chrono::steady_clock::now() + 1min;  // for any loaded machine
    for (;;) {
      MutexLock lock(mutex);
      if (!requests.empty() || std::chrono::steady_clock::now() >= deadline) break;
      lock.unlock();
      std::this_thread::sleep_for(1ms);
    }
    static_cast<void>(buffer.digest());
    const std::vector<std::uint8_t> bytes = buffer.take();
    ASSERT_EQ(bytes.size(), c.body);
    // One buffer was ever published (the longer body moved before its first byte was kept), so
    // every request lies in the one taken.
    MutexLock lock(mutex);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].first, bytes.data() + c.body);
    EXPECT_EQ(requests[0].second,
              bytes.data() + c.body + DownloadBuffer::UNDECLARED_POPULATE_AHEAD_BYTES);
  }
}

// Refusals before the request: nothing is printed and nothing is asked of the server.
TEST(DownloadTest, RefusesOffersBeforeRequestingAnything) {
  const std::string canary = unique_path("/canary/");
  const std::string port = server().value("port.http");
  const std::string insecure =
      "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: ";
  struct Case {
    std::string version;
    std::string url;
    std::string message;
  };
  const std::string local = "http://127.0.0.1:" + port + canary;
  const Case cases[] = {
      {"0.1.0", local, "Available version '0.1.0' is not newer than current '0.1.0'"},
      {"0.0.9", local, "Available version '0.0.9' is not newer than current '0.1.0'"},
      {"0.2.0", "HTTP://127.0.0.2:" + port + canary,
       insecure + "HTTP://127.0.0.2:" + port + canary},
      {"0.2.0", " " + local, insecure + " " + local},
      {"0.2.0", "http://127.0.0.1:1@localhost:" + port + canary,
       insecure + "http://127.0.0.1:1@localhost:" + port + canary},
      // Control characters in quoted fields are made visible; the announced text is the raw one.
      {"0.1.0\n[OTA UPDATER] New version available", local,
       "Available version '0.1.0\\n[OTA UPDATER] New version available' is not newer than "
       "current '0.1.0'"},
      {"0.2.0", "ftp://127.0.0.1" + canary + "\r\n[OTA UPDATER] x\x1b[2K\xC2\x9B",
       insecure + "ftp://127.0.0.1" + canary + "\\r\\n[OTA UPDATER] x\\u{1b}[2K\\u{9b}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Harness h;
    Result<std::vector<std::uint8_t>> r =
        h.download(offer(c.url, good("sha256"), good("sig"), c.version));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(h.out.lines().empty());
    EXPECT_TRUE(h.updater->announced_versions().contains(c.version));
  }
  EXPECT_FALSE(was_requested(canary));
}

// The front door: an offer served by a URL is fetched under the download's policy and budget,
// read, and offered. Its download URL is one the download refuses before any network use, so
// that an offer that went through shows as its announcement and one download-failure line.
TEST(FetchOfferTest, FetchesReadsAndOffersWhatTheUrlServes) {
  const std::string canary = unique_path("/canary/");
  const std::string port = server().value("port.http");
  auto escaped = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      static const char* hex = "0123456789ABCDEF";
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
  };
  auto served_path = [&](const std::string& json, std::size_t pad = 0,
                         const char* mode = "length") {
    return std::string("/offer/") + mode + "?pad=" + std::to_string(pad) + "&body=" + escaped(json);
  };
  auto served = [&](const std::string& json, std::size_t pad = 0, const char* mode = "length") {
    return server().url(served_path(json, pad, mode));
  };
  const std::string json = R"({"version_available":"0.2.0","download_url":"ftp://x","sha256":"s"})";
  const std::string announced =
      "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false";
  const std::string insecure =
      "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: ";
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // empty: offered
  };
  const Case cases[] = {
      {"an offer", served(json), ""},
      {"chunked, at exactly the cap", served(json, MAX_OFFER_BYTES - json.size(), "chunked"), ""},
      {"declaring exactly the cap", served(json, MAX_OFFER_BYTES - json.size()), ""},
      {"behind a redirect", server().url("/redirect?to=" + escaped(served_path(json))), ""},
      {"one byte over the cap", served(json, MAX_OFFER_BYTES - json.size() + 1),
       "Update offer exceeds 65536 bytes"},
      {"over the cap, without a declared length",
       served(json, MAX_OFFER_BYTES - json.size() + 1, "close"),
       "Update offer exceeds 65536 bytes"},
      {"404", server().url("/status/404"),
       "Update offer server returned HTTP error: 404 Not Found"},
      {"an offer under a 300", server().url(served_path(json) + "&status=300"),
       "Update offer server returned HTTP error: 300 Multiple Choices"},
      {"not an offer", served(R"({"version_available":"0.2.0"})"), "missing field `download_url`"},
      {"a NUL before an offer", served(std::string("null\0", 5) + json),
       "NUL byte in update offer"},
      {"a NUL after an offer", served(json + std::string("\0{\"garbage", 10)),
       "NUL byte in update offer"},
      {"a URL the download refuses", "http://127.0.0.2:" + port + canary,
       insecure + "http://127.0.0.2:" + port + canary},
      // Text that begins like loopback, with this server after the userinfo.
      {"a redirect the download refuses",
       server().url("/redirect?to=" + escaped("http://127.0.0.1:1@localhost:" + port + canary)),
       "Failed to fetch update offer from " +
           server().url("/redirect?to=" +
                        escaped("http://127.0.0.1:1@localhost:" + port + canary))},
      {"a server that never answers, within the budget", server().url("/stall-head"),
       "Failed to fetch update offer from " + server().url("/stall-head")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(1s);
    const Result<void> r = fetch_offer(h.updater, c.url);
    ASSERT_TRUE(h.runtime.wait_idle(60s));
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error);
    EXPECT_EQ(h.out.lines(),
              c.error.empty() ? std::vector<std::string>{announced} : std::vector<std::string>{});
    EXPECT_EQ(h.err.lines().size(), c.error.empty() ? 1u : 0u);
  }
  EXPECT_FALSE(was_requested(canary));

  // The budget ends a chunked offer that trickles in as it ends a download.
  {
    Harness h(1s);
    const std::string trickle = server().url("/trickle-chunked/1/1000");
    const auto start = std::chrono::steady_clock::now();
    const Result<void> r = fetch_offer(h.updater, trickle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);  // a bound for a hang
    EXPECT_EQ(r.ok() ? "" : r.error().message(), "Failed to fetch update offer from " + trickle);
  }

  // A JSON null is no offer, and no error.
  Harness h;
  EXPECT_TRUE(fetch_offer(h.updater, served("null")).ok());
  EXPECT_TRUE(offer_update_from_json(h.updater, "null").ok());
  ASSERT_TRUE(h.runtime.wait_idle(60s));
  EXPECT_EQ(h.out.lines(), std::vector<std::string>{});
}

TEST(DownloadUrlPolicyTest, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example/build.exe", true},
      {"https://user@updates.example/build.exe", true},
      {"http://localhost:8080/build.exe", true},
      {"http://127.0.0.1/build.exe", true},
      {"http://127.0.0.1", true},
      {"http://localhost", true},
      {"http://localhost?x=1", true},
      {"http://localhost#top", true},
      {"http://127.0.0.1:65535", true},
      // A scheme in any letter case (RFC 3986 section 3.1).
      {"HTTPS://updates.example/", true},
      {"Http://localhost/", true},
      {"hTtP://evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.10/", false},
      {"ftp://127.0.0.1/build.exe", false},
      {" https://updates.example/", false},
      {"http://evil.example/", false},
      {"", false},
      {"https:/", false},
      // Userinfo: the host is what follows the '@'.
      {"http://127.0.0.1:80@evil.example/", false},
      {"http://localhost@evil.example/", false},
      {"http://localhost:@evil.example", false},
      {"http://localhost/@evil.example", true},  // the '@' is in the path
      {"http://localhost?@evil.example", true},  // ... in the query
      // The port is digits only, and present when the colon is.
      {"http://localhost:", false},
      {"http://localhost:/x", false},
      {"http://localhost:80x/", false},
      {"http://localhost:8080:9090/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_download_url(c.url), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace qv::download_test
