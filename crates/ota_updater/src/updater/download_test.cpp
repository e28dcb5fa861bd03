// The verified download against a real loopback server, on every platform.

#include "download.h"

#include <gtest/gtest.h>

#include <string>
#include <filesystem>
#include <thread>
#include <vector>

#include "download_test_support.h"
#include "temp_dir.h"

namespace qv::download_test {
namespace {

TEST(DownloadTest, AcceptsSignedBuildsHoweverTheyArrive) {
  const std::string upper_signature = [] {
    std::string s = good("sig");
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  const std::string size = good("size"), digest = good("sha256"), empty = server().value("empty.sha256");
  const Accepted cases[] = {
      {"declared length", "/build/good/length", digest, good("sig"), size, digest},
      {"chunked, with a trailer", "/build/good/chunked", digest, good("sig"), size, digest},
      {"delimited by close", "/build/good/close", digest, good("sig"), size, digest},
      {"ten redirects of every kind", "/chain/10", digest, good("sig"), size, digest},
      // The signed message is the digest text as the offer carries it.
      {"uppercase digest", "/build/good/length", good("sha256_upper"), good("sig_upper"), size,
       digest},
      {"digest with a newline", "/build/good/length", digest + "\n", good("sig_newline"), size,
       digest},
      {"uppercase signature", "/build/good/length", digest, upper_signature, size, digest},
      {"204 with the empty digest", "/build/empty/length", empty, server().value("empty.sig"), "0",
       empty},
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

// Two newer versions offered at once: both tasks download on workers of their own, verify, and
// swap one after the other (never interleaved) into a directory standing in for the program's.
TEST(DownloadTest, TwoUpdateTasksAtOnceBothLandWithoutInterleaving) {
  testing::TempDir dir("qv_two_tasks");
  const std::filesystem::path exe = dir.path() / "quorvalen-npu";
  testing::write_all(exe, "old build");
  testing::FailingFileSystem fs(exe);
  TaskRuntime runtime(4);
  CapturingSink out, err;
  OtaSettings settings;
  settings.current_version = "0.1.0";
  settings.public_key_hex = server().value("public_key_hex");
  settings.runtime = &runtime;
  settings.out = &out;
  settings.err = &err;
  settings.file_system = &fs;
  const std::shared_ptr<OtaUpdater> updater = OtaUpdater::create(std::move(settings));

  const std::string url = server().url("/build/good/length");
  std::thread other([&] { offer_update(updater, offer(url, good("sha256"), good("sig"), "0.3.0")); });
  offer_update(updater, offer(url));
  other.join();
  ASSERT_TRUE(runtime.wait_idle(60s));

  EXPECT_EQ(err.text(), "");
  int swaps = 0;
  for (const std::string& line : out.lines()) {
    swaps += line.starts_with("[OTA UPDATER] Atomic binary swap successful.") ? 1 : 0;
  }
  EXPECT_EQ(swaps, 2);
  // Both swaps put the same build in place; the second moved the first one's copy aside.
  const std::string build = testing::read_all(exe);
  EXPECT_EQ(std::to_string(build.size()), good("size"));
  EXPECT_EQ(testing::read_all(dir.path() / "quorvalen-npu.old"), build);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".update_new_4242.tmp"));
}

TEST(DownloadTest, RefusesWhatTheServerAnswers) {
  const std::string http_error = "Update server returned HTTP error: ";
  const Refused cases[] = {
      {"404", server().url("/status/404"), http_error + "404 Not Found"},
      {"500", server().url("/status/500"), http_error + "500 Internal Server Error"},
      {"a code without a phrase", server().url("/status/520"), http_error + "520 <unknown status code>"},
      {"a redirect status without a Location is final", server().url("/no-location"),
       http_error + "302 Found"},
      {"a declared length over the cap, before any body byte", server().url("/declared-over"),
       kTooLarge},
      {"a body cut short of its length", server().url("/truncated/length"), kReading, true},
      {"nothing listening", "http://127.0.0.1:1/build.exe", kSending, true},
      {"more than ten redirects", server().url("/chain/11"), kSending, true},
      {"a self-signed certificate", server().url("/build/good/length", "https://127.0.0.1", "self_signed"),
       kSending, true},
      {"a certificate from a CA the system does not trust",
       server().url("/build/good/length", "https://localhost", "test_ca"), kSending, true},
  };
  for (const Refused& c : cases) {
    Harness h(c.timeout);
    expect_refused(c, h);
  }
}

// The budget (one second here) runs from the request to the last body byte.
TEST(DownloadTest, RefusesWhatTakesLongerThanTheBudget) {
  const Refused cases[] = {
      {"a server that never answers", server().url("/stall-head"), kSending, true, good("sha256"),
       good("sig"), 1s},
      {"a body that stalls", server().url("/stall-body"), kReading, true, good("sha256"),
       good("sig"), 1s},
      // Five hops of 0.4 s: each is well inside the budget, the chain is not.
      {"a redirect chain slower than the budget", server().url("/slow-chain/5"), kSending, true,
       good("sha256"), good("sig"), 1s},
  };
  for (const Refused& c : cases) {
    Harness h(c.timeout);
    expect_refused(c, h);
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
      {"no signature", url, kAbsent, false, good("sha256"), std::nullopt},
      {"empty signature", url, kForged, true, good("sha256"), ""},
      {"signature over the raw bytes", url, kForged, true, good("sha256"), good("sig_raw")},
      {"signature over the binary digest", url, kForged, true, good("sha256"), good("sig_binary")},
      {"signature over another spelling of the digest", url, kForged, true,
       good("sha256_upper"), good("sig")},
  };
  for (const Refused& c : cases) {
    Harness h;
    expect_refused(c, h);
  }
}

TEST(DownloadTest, RefusesASignatureUnderAnotherKey) {
  // The compiled-in signer key did not sign the test builds.
  Harness h(20s, "", "");
  const Refused c{"compiled-in key", server().url("/build/good/length"), kForged, true};
  expect_refused(c, h);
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
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    Harness h;
    std::string escaped;
    for (unsigned char c : target) {
      static const char* hex = "0123456789ABCDEF";
      if (std::isalnum(c)) {
        escaped += static_cast<char>(c);
      } else {
        escaped += {'%', hex[c >> 4], hex[c & 15]};
      }
    }
    const std::string url = server().url("/redirect?to=" + escaped);
    const std::optional<Error> e = expect_refused({target, url, kSending, true}, h);
    // Refused by the policy, not failed trying to reach it.
    ASSERT_TRUE(e && e->cause());
    EXPECT_NE(e->cause()->message().find("refused"), std::string::npos) << e->cause()->message();
  }
  EXPECT_FALSE(was_requested(canary));
}

// Refusals before the request: nothing is printed and nothing is asked of the server.
TEST(DownloadTest, RefusesOffersBeforeRequestingAnything) {
  const std::string canary = unique_path("/canary/");
  const std::string port = server().value("port.http");
  const std::string insecure = "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: ";
  struct Case {
    std::string version;
    std::string url;
    std::string message;
  };
  const std::string local = "http://127.0.0.1:" + port + canary;
  const Case cases[] = {
      {"0.1.0", local, "Available version '0.1.0' is not newer than current '0.1.0'"},
      {"0.0.9", local, "Available version '0.0.9' is not newer than current '0.1.0'"},
      {"0.2.0", "HTTPS://127.0.0.1:" + port + canary, insecure + "HTTPS://127.0.0.1:" + port + canary},
      {"0.2.0", " " + local, insecure + " " + local},
      {"0.2.0", "http://127.0.0.1:1@localhost:" + port + canary,
       insecure + "http://127.0.0.1:1@localhost:" + port + canary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Harness h;
    Result<std::vector<std::uint8_t>> r = h.download(offer(c.url, good("sha256"), good("sig"), c.version));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(h.out.lines().empty());
    EXPECT_TRUE(h.updater->was_announced(c.version));
  }
  EXPECT_FALSE(was_requested(canary));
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
      {"HTTPS://updates.example/", false},
      {"Http://localhost/", false},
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
