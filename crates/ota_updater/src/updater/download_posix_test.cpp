// Download cases that hold for the libcurl client only: a trust anchor added for the test (the
// WinHTTP client takes none; so the certificate cases need it), a response cut short where WinHTTP under Wine reads it as complete,
// and the 150 MiB cases, which take tens of seconds under Wine.

#include <gtest/gtest.h>

#include <string>

#include "download_test_support.h"
#include "subprocess.h"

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
  expect_refused({"150 MiB + 1", server().url("/build/cap-plus-one/close"), kThreshold}, h);
}

TEST(DownloadTest, RefusesResponsesCutShort) {
  const Refused cases[] = {
      {"a chunked body cut short", server().url("/truncated/chunked"), kReading, true},
      {"a connection closed inside the head", server().url("/cut-head"), kSending, true},
  };
  for (const Refused& c : cases) {
    Harness h;
    expect_refused(c, h);
  }
}

// A server certified by the test CA is refused by the system store alone (download_test.cpp) and
// accepted once the CA is added.
TEST(DownloadTest, AcceptsAServerCertifiedByAnAddedCa) {
  for (const char* host : {"https://localhost", "https://127.0.0.1"}) {
    Harness h(20s, server().value("ca_file"));
    const std::string digest = good("sha256");
    expect_accepted({host, "", digest, good("sig"), good("size"), digest}, h,
                    server().url("/build/good/length", host, "test_ca"));
  }
}

// Leaves from the added CA that do not name this machine in a subjectAltName.
TEST(DownloadTest, RefusesACertificateThatDoesNotNameTheHost) {
  const Refused cases[] = {
      {"a leaf for another host name",
       server().url("/build/good/length", "https://localhost", "other_host"), kSending, true},
      {"a leaf naming localhost in its common name only",
       server().url("/build/good/length", "https://localhost", "cn_only"), kSending, true},
  };
  for (const Refused& c : cases) {
    Harness h(20s, server().value("ca_file"));
    expect_refused(c, h);
  }
}

// The server offers TLS 1.0 and 1.1 only, with a certificate that would otherwise pass, to a
// libcurl whose OpenSSL defaults allow both (its configuration is read when libcurl loads, which
// in a test process of its own is this test's first request).
TEST(DownloadTest, RefusesTlsOlderThan12) {
  testing::set_environment_variable("OPENSSL_CONF", server().value("legacy_openssl_conf"));
  Harness h(20s, server().value("ca_file"));
  expect_refused({"TLS 1.1", server().url("/build/good/length", "https://localhost", "tls11"),
                  kSending, true},
                 h);
}

}  // namespace
}  // namespace qv::download_test
