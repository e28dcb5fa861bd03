// The libcurl client and the proxy variables of the environment, against the loopback test
// server's recording proxy. WinHTTP reads no proxy variables (its proxy is the system's setting,
// which a test has no business changing), so these hold for the libcurl client only.

#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/loopback_server.h"
#include "testing/subprocess.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Takes whatever the server sends.
class Collecting : public HttpResponseHandler {
 public:
  bool may_follow_redirect(std::string_view) override { return false; }
  Result<void> on_head(const HttpResponseHead&) override { return {}; }
  Result<void> on_body(std::span<const std::uint8_t> chunk) override {
    body.append(chunk.begin(), chunk.end());
    return {};
  }
  std::string body;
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

}  // namespace
}  // namespace qv
