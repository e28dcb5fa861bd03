// The HTTP client: its platform-independent helpers, and what it reports to a handler against
// the loopback test server (started by the ctest fixture loopback_server).

#include "http_client.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(HttpReasonPhraseTest, NamesStandardCodesOnly) {
  EXPECT_EQ(http_reason_phrase(200), "OK");
  EXPECT_EQ(http_reason_phrase(302), "Found");
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(413), "Content Too Large");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(511), "Network Authentication Required");
  for (int code : {0, 99, 199, 299, 306, 418, 420, 509, 520, 599, 999}) {
    EXPECT_EQ(http_reason_phrase(code), "") << code;
  }
}

TEST(ResolveUrlReferenceTest, FollowsRfc3986Examples) {
  // RFC 3986 section 5.4, normal and abnormal examples.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},         {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},  {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},   {"./", "http://a/b/c/"},      {"..", "http://a/b/"},
      {"../", "http://a/b/"},   {"../g", "http://a/b/g"},     {"../..", "http://a/"},
      {"../../g", "http://a/g"}, {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},  {"g.", "http://a/b/c/g."},    {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolve_url_reference(base, reference), expected) << reference;
  }
  EXPECT_EQ(resolve_url_reference("http://localhost:8080", "x"), "http://localhost:8080/x");
  EXPECT_EQ(resolve_url_reference("http://localhost:8080/a#frag", "/b"), "http://localhost:8080/b");
}

TEST(ReadDeclaredLengthTest, ReadsTheLengthOrRefusesAMalformedHead) {
  using Length = std::optional<std::uint64_t>;
  struct Case {
    const char* fields;
    std::optional<Length> length;  // nullopt: malformed
  };
  const Case cases[] = {
      {"", Length()},
      {"Server: x\r\n", Length()},
      {"Content-Length: 42\r\n", Length(42)},
      {"content-LENGTH:\t 0042 \r\nServer: x\n", Length(42)},
      {"Content-Length: 0", Length(0)},
      {"Content-Length: 42\r\nContent-Length: 42\r\n", Length(42)},
      {"Content-Length: 42, 042\r\n", Length(42)},
      {"Content-Length : 7\r\n", Length()},  // not that field: space before the colon
      {"Transfer-Encoding: chunked\r\nContent-Length: 42\r\n", Length()},
      {"Content-Length: 18446744073709551615\r\n", Length(UINT64_MAX)},
      {"Content-Length: 18446744073709551616\r\n", Length(UINT64_MAX)},
      {"Content-Length: 1000000000000000000000000\r\n", Length(UINT64_MAX)},
      {"Content-Length: 42\r\nContent-Length: 43\r\n", std::nullopt},
      {"Content-Length: 42, 43\r\n", std::nullopt},
      // Beyond 64 bits, yet different numbers.
      {"Content-Length: 18446744073709551616\r\nContent-Length: 18446744073709551617\r\n",
       std::nullopt},
      {"Content-Length: 42,\r\n", std::nullopt},
      {"Content-Length: \r\n", std::nullopt},
      {"Content-Length: +42\r\n", std::nullopt},
      {"Content-Length: 4 2\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const Result<Length> r = read_declared_length(c.fields);
    ASSERT_EQ(r.ok(), c.length.has_value()) << (r.ok() ? "read" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r.value(), *c.length);
    }
  }
}

// Records what the client reports; refuses at the head or redirect when told to.
class RecordingHandler : public HttpResponseHandler {
 public:
  bool may_follow_redirect(std::string_view url) override {
    redirects.emplace_back(url);
    return follow;
  }
  Result<void> on_head(const HttpResponseHead& head) override {
    heads.push_back(head);
    if (refuse_head) return Error("refused at the head");
    if (throw_at_head) throw std::bad_alloc();
    return {};
  }
  Result<void> on_body(std::span<const std::uint8_t> chunk) override {
    if (throw_in_body) throw std::runtime_error("no room");
    if (heads.empty()) body_before_head = true;
    if (chunk.empty()) empty_chunk = true;
    bytes += chunk.size();
    ++chunks;
    return {};
  }

  bool follow = true;
  bool refuse_head = false;
  bool throw_at_head = false;
  bool throw_in_body = false;
  std::vector<std::string> redirects;
  std::vector<HttpResponseHead> heads;
  std::uint64_t bytes = 0;
  int chunks = 0;
  bool body_before_head = false;
  bool empty_chunk = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::LoopbackServer::load(QV_LOOPBACK_SERVER_DIR);
    ASSERT_TRUE(server_) << "no loopback server manifest in " << QV_LOOPBACK_SERVER_DIR;
    HttpClientSettings settings;
    settings.timeout = 20s;
    client_ = make_http_client(settings);
  }
  std::optional<testing::LoopbackServer> server_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, DeliversOneFinalHeadThenTheBody) {
  for (const char* path : {"/build/good/length", "/build/good/chunked", "/build/good/close"}) {
    SCOPED_TRACE(path);
    RecordingHandler h;
    EXPECT_FALSE(client_->get(server_->url(path), h).has_value());
    ASSERT_EQ(h.heads.size(), 1u);
    EXPECT_EQ(h.heads[0].status, 200);
    const std::uint64_t size = std::stoull(server_->value("good.size"));
    EXPECT_EQ(h.heads[0].content_length, std::string(path).ends_with("length")
                                             ? std::optional<std::uint64_t>(size)
                                             : std::nullopt);
    EXPECT_EQ(h.bytes, size);
    EXPECT_FALSE(h.body_before_head);
    EXPECT_FALSE(h.empty_chunk);
  }
}

TEST_F(HttpClientTest, AsksBeforeEveryRedirectWithTheResolvedTarget) {
  // /chain/3 redirects with a scheme-relative, an absolute and a relative Location in turn.
  const std::string port = server_->value("port.http");
  RecordingHandler h;
  EXPECT_FALSE(client_->get(server_->url("/chain/3"), h).has_value());
  EXPECT_EQ(h.redirects, (std::vector<std::string>{"http://localhost:" + port + "/chain/2",
                                                   "http://127.0.0.1:" + port + "/chain/1",
                                                   "http://127.0.0.1:" + port + "/chain/0"}));
  ASSERT_EQ(h.heads.size(), 1u);  // the redirects' heads are not the response
  EXPECT_EQ(h.heads[0].status, 200);

  RecordingHandler refusing;
  refusing.follow = false;
  const std::optional<HttpFailure> f = client_->get(server_->url("/chain/3"), refusing);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->stage, HttpFailure::Stage::kRequest);
  EXPECT_EQ(refusing.redirects.size(), 1u);
  EXPECT_TRUE(refusing.heads.empty());
}

TEST_F(HttpClientTest, AHandlerRefusalEndsTheRequestBeforeAnyBodyByte) {
  RecordingHandler h;
  h.refuse_head = true;
  const std::optional<HttpFailure> f = client_->get(server_->url("/build/cap/length"), h);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->stage, HttpFailure::Stage::kHandler);
  EXPECT_EQ(f->error.message(), "refused at the head");
  EXPECT_EQ(h.chunks, 0);
}

// An exception must not unwind through the C library that calls the handler (on POSIX it would
// end the process): it ends the request as a failure instead.
TEST_F(HttpClientTest, AHandlerThatThrowsFailsTheRequestAndNothingElse) {
  RecordingHandler at_head;
  at_head.throw_at_head = true;
  RecordingHandler in_body;
  in_body.throw_in_body = true;
  for (RecordingHandler* h : {&at_head, &in_body}) {
    const std::optional<HttpFailure> f = client_->get(server_->url("/build/good/length"), *h);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->stage, HttpFailure::Stage::kBody);
    EXPECT_NE(f->error.message(), "") << f->error.message();
    EXPECT_EQ(h->bytes, 0u);
  }
}

TEST_F(HttpClientTest, TellsAFailureBeforeTheHeadFromOneInTheBody) {
  struct Case {
    std::string url;
    HttpFailure::Stage stage;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", HttpFailure::Stage::kRequest},  // nothing listens there
      {server_->url("/stall-head"), HttpFailure::Stage::kRequest},
      {server_->url("/truncated/length"), HttpFailure::Stage::kBody},
      {server_->url("/stall-body"), HttpFailure::Stage::kBody},
  };
  HttpClientSettings settings;
  settings.timeout = 500ms;
  const std::unique_ptr<HttpClient> client = make_http_client(settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingHandler h;
    const std::optional<HttpFailure> f = client->get(c.url, h);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->stage, c.stage) << f->error.message();
    EXPECT_EQ(h.heads.size(), c.stage == HttpFailure::Stage::kBody ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qv
