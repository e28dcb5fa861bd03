// What holds for the libcurl client only, against the loopback test server: the proxy variables
// of the environment (WinHTTP reads none: its proxy is the system's setting, which a test has no
// business changing), an exception of the client's own code inside libcurl's callbacks, and
// where the system's trust anchors are read from (WinHTTP reads the system's certificate store).

#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "testing/loopback_server.h"
#include "testing/subprocess.h"

namespace {

// An allocation-failure seam for the whole test program: while set on a thread, every allocation
// of at least this many bytes there fails; zero fails none.
thread_local std::size_t refuse_allocations_from = 0;

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-no-malloc): the replaced global allocation functions, on malloc
// and free as the library's own.
void* operator new(std::size_t size) {
  if (refuse_allocations_from != 0 && size >= refuse_allocations_from) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// NOLINTEND(cppcoreguidelines-no-malloc)

namespace qv {
namespace {

using namespace std::chrono_literals;

// Takes whatever the server sends.
class Collecting : public HttpResponseHandler {
 public:
  bool may_follow_redirect(std::string_view) override { return false; }
  Result<void> on_head(const HttpResponseHead&) override {
    ++heads;
    return {};
  }
  Result<void> on_body(std::span<const std::uint8_t> chunk) override {
    body.append(chunk.begin(), chunk.end());
    return {};
  }
  std::string body;
  int heads = 0;
};

// https follows the proxy settings, so an https request goes to the proxy as a CONNECT (which
// this proxy refuses); plain http never does, however its scheme is spelt. (Other tests share
// the proxy's log, so each looks for lines of its own only.)
TEST(HttpClientProxyTest, HttpsGoesThroughTheProxyAndPlainHttpNever) {
  const std::optional<testing::LoopbackServer> server =
      testing::LoopbackServer::load(QV_LOOPBACK_SERVER_DIR);
  ASSERT_TRUE(server) << "no loopback server manifest in " << QV_LOOPBACK_SERVER_DIR;
  const std::string proxy = server->url("", "http://127.0.0.1", "proxy");
  testing::set_environment_variable("http_proxy", proxy);
  testing::set_environment_variable("https_proxy", proxy);
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
    testing::set_environment_variable(name, "");
  }
  HttpClientSettings settings;
  settings.timeout = 20s;
  const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(settings);
  const auto proxied = [&](const std::string& text) {
    const std::vector<std::string> log = server->requested_paths("proxy_log");
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };

  Collecting tunnelled;
  const std::optional<HttpFailure> f =
      client->get(server->url("/build/good/length", "https://localhost", "test_ca"), tunnelled);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->stage, HttpFailure::Stage::Request) << f->error.message();
  EXPECT_TRUE(proxied("CONNECT localhost:" + server->value("port.test_ca")));

  Collecting direct;
  const std::string path = "/build/good/length?HttpClientProxyTest";
  EXPECT_FALSE(
      client->get("HTTP://127.0.0.1:" + server->value("port.http") + path, direct).has_value());
  EXPECT_EQ(std::to_string(direct.body.size()), server->value("good.size"));
  EXPECT_FALSE(proxied(path));
}

// The client assembles each head's fields inside libcurl's header callback: memory that runs out
// there must end the request as a failure, not unwind through libcurl's C frames (which ends the
// process). A head of 180 KiB in lines within the limits; allocations of 100 KiB fail.
TEST(HttpClientOwnExceptionTest, MemoryThatRunsOutInAHeadFailsTheRequest) {
  const std::optional<testing::LoopbackServer> server =
      testing::LoopbackServer::load(QV_LOOPBACK_SERVER_DIR);
  ASSERT_TRUE(server) << "no loopback server manifest in " << QV_LOOPBACK_SERVER_DIR;
  HttpClientSettings settings;
  settings.timeout = 20s;
  const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(settings);
  const std::string url = server->url("/big-head/within");
  Collecting handler;
  refuse_allocations_from = std::size_t{100} * 1024;
  const std::optional<HttpFailure> f = client->get(url, handler);
  refuse_allocations_from = 0;
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->stage, HttpFailure::Stage::Request);
  EXPECT_EQ(f->error.message(), "out of memory while reading the response");
  EXPECT_EQ(handler.heads, 0);
}

// Where the libcurl client reads the system's anchors: a directory holding hashed names stands
// for the whole store, and the bundle beside it is not read (parsing it would cost every
// request); the bundle is read where the directory holds no hashed names or does not exist; the
// extra file adds to either. The server's chain ends at the test CA.
TEST(HttpClientTrustTest, ReadsTheHashedDirectoryOrElseTheBundle) {
  const std::optional<testing::LoopbackServer> server =
      testing::LoopbackServer::load(QV_LOOPBACK_SERVER_DIR);
  ASSERT_TRUE(server) << "no loopback server manifest in " << QV_LOOPBACK_SERVER_DIR;
  const std::string ca = server->value("ca_file");
  const std::string other = server->value("self_signed_file");  // an anchor of no use here
  const std::string ca_hashed = server->value("ca_hashed_dir");
  const std::string other_hashed = server->value("self_signed_hashed_dir");
  const std::string missing = std::string(QV_LOOPBACK_SERVER_DIR) + "/no-such-store";
  // The CA under names close to hashed ones ("deadbeef.pem", "DEADBEEF.0", ...), none of them.
  const std::string unhashed = server->value("ca_lookalike_dir");
  struct Case {
    const char* name;
    std::string bundle, directory, extra;
    bool trusted;
  };
  const Case cases[] = {
      {"the CA in the hashed directory, no bundle", missing, ca_hashed, "", true},
      {"the CA in the bundle beside a hashed directory", ca, other_hashed, "", false},
      {"the CA in the bundle, a directory without hashed names", ca, unhashed, "", true},
      {"the CA in the bundle, no directory", ca, missing, "", true},
      {"the CA in the extra file beside a hashed directory", missing, other_hashed, ca, true},
      {"the CA in the extra file after the bundle", other, missing, ca, true},
      {"the CA in the bundle before the extra file", ca, missing, other, true},
      {"the CA nowhere", other, other_hashed, other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings settings;
    settings.timeout = 20s;
    settings.system_ca_bundle = c.bundle;
    settings.system_ca_directory = c.directory;
    settings.extra_ca_file = c.extra;
    const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(settings);
    Collecting handler;
    const std::optional<HttpFailure> f =
        client->get(server->url("/build/good/length", "https://localhost", "test_ca"), handler);
    if (c.trusted) {
      EXPECT_FALSE(f.has_value()) << f->error.message();
      EXPECT_EQ(std::to_string(handler.body.size()), server->value("good.size"));
    } else {
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->stage, HttpFailure::Stage::Request);
      EXPECT_NE(f->error.message().find("certificate"), std::string::npos) << f->error.message();
      EXPECT_EQ(handler.heads, 0);
    }
  }
}

}  // namespace
}  // namespace qv
