// Download cases that hold for the libcurl client only: a response cut short where WinHTTP under
// Wine reads it as complete, a certificate matched by its IP address (Wine's WinHTTP matches DNS
// names only), a leaf refused in the handshake (the WinHTTP client checks the leaf only once the
// request has gone out), and the 150 MiB cases, which take tens of seconds under Wine. And cases
// that the Windows client handles as Microsoft documents but Wine cannot show: interim responses
// (Wine's WinHTTP hands on a 103 as the answer and refuses to read on, and fails at a 100), and a
// head line over the limit (Wine's WinHTTP takes a 70 KiB line and a 1 MiB Location without the
// long line reaching the client's check).

#include <gtest/gtest.h>

#include <string>

#include "updater_testing/download_test_support.h"

namespace qv::download_test {
namespace {

TEST(DownloadTest, AcceptsExactlyTheCapWithAndWithoutADeclaredLength) {
  const std::string cap = std::to_string(MAX_DOWNLOAD_BYTES);
  const std::string digest = server().value("cap.sha256"), signature = server().value("cap.sig");
  for (const char* path : {"/build/cap/chunked", "/build/cap/length"}) {
    Harness h;
    expect_accepted({path, path, digest, signature, cap, digest}, h, server().url(path));
  }
}

TEST(DownloadTest, RefusesOneByteOverTheCapWithoutADeclaredLength) {
  Harness h;
  expect_refused({"150 MiB + 1", server().url("/build/cap-plus-one/close"), THRESHOLD}, h);
}

TEST(DownloadTest, RefusesResponsesCutShort) {
  const Refused cases[] = {
      {"a chunked body cut short", server().url("/truncated/chunked"), READING, true},
      {"a connection closed inside the head", server().url("/cut-head"), SENDING, true},
  };
  for (const Refused& c : cases) {
    Harness h;
    expect_refused(c, h);
  }
}

// The subjectAltName rule is part of the handshake: a leaf from the added CA that names this
// machine in no DNS or IP subjectAltName is refused before the request is sent. (That both are
// refused at all is a row of WithAnAddedCaStillRefusesWhatItDoesNotVouchFor, on both builds.)
TEST(DownloadTest, RefusesALeafWithoutAHostNameBeforeSendingTheRequest) {
  const std::string canary = unique_path("/canary/");
  for (const char* port_name : {"cn_only", "email_only"}) {
    Harness h(20s, server().value("ca_file"));
    expect_refused({port_name, server().url(canary, "https://localhost", port_name), SENDING, true},
                   h);
  }
  EXPECT_FALSE(was_requested(canary));
}

// Interim responses are skipped, as RFC 9110 section 15.2 requires.
TEST(DownloadTest, AcceptsTheFinalResponseAfterInterimOnes) {
  const std::string digest = good("sha256");
  for (const char* path : {"/interim/100", "/interim/103"}) {
    Harness h;
    expect_accepted({path, path, digest, good("sig"), good("size"), digest}, h, server().url(path));
  }
}

TEST(DownloadTest, RefusesAHeadLineOverTheLimit) {
  const Refused cases[] = {
      {"a head line over 64 KiB", server().url("/big-head/line"), SENDING, true},
      {"a Location of 1 MiB", server().url("/big-head/location"), SENDING, true},
  };
  for (const Refused& c : cases) {
    Harness h;
    expect_refused(c, h);
  }
}

TEST(DownloadTest, AcceptsAServerCertifiedByAnAddedCaByItsIpAddress) {
  Harness h(20s, server().value("ca_file"));
  const std::string digest = good("sha256");
  expect_accepted({"127.0.0.1", "", digest, good("sig"), good("size"), digest}, h,
                  server().url("/build/good/length", "https://127.0.0.1", "test_ca"));
}

}  // namespace
}  // namespace qv::download_test
