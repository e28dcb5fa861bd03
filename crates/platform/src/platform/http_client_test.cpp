// The HTTP client: what it reports to a handler against the loopback test server (started by the
// ctest fixture loopback_server).

#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/loopback_server.h"
#include "version/qv_version.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Records what the client reports; refuses at the head or redirect when told to.
class RecordingHandler : public HttpResponseHandler {
 public:
  bool may_follow_redirect(std::string_view url) override {
    redirects.emplace_back(url);
    if (before_following) before_following();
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
    text.append(chunk.begin(), chunk.end());
    ++chunks;
    return {};
  }

  bool follow = true;
  std::function<void()> before_following;  // run when asked about a redirect
  bool refuse_head = false;
  bool throw_at_head = false;
  bool throw_in_body = false;
  std::vector<std::string> redirects;
  std::vector<HttpResponseHead> heads;
  std::uint64_t bytes = 0;
  std::string text;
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
    settings.extra_ca_file = server_->value("ca_file");
    client_ = std::make_unique<HttpClient>(settings);
  }
  bool was_requested(const std::string& path) const {
    const std::vector<std::string> paths = server_->requested_paths();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
  // A path that no request of this test may reach (the server answers it, and logs it).
  std::string canary() const {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("/canary/") + info->test_suite_name() + "." + info->name();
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
    EXPECT_EQ(h.text.size(), size);
    EXPECT_FALSE(h.body_before_head);
    EXPECT_FALSE(h.empty_chunk);
  }
}

// The server answers with the User-Agent it was sent: the program and its version, on every
// platform, over http and https.
TEST_F(HttpClientTest, NamesTheProgramAndItsVersionAsTheUserAgent) {
  HttpClientSettings settings;
  settings.timeout = 20s;
  settings.extra_ca_file = server_->value("ca_file");
  const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(settings);
  for (const std::string& url :
       {server_->url("/agent"), server_->url("/agent", "https://localhost", "test_ca")}) {
    SCOPED_TRACE(url);
    RecordingHandler h;
    const std::optional<HttpFailure> f = client->get(url, h);
    ASSERT_FALSE(f.has_value()) << f->error.message();
    EXPECT_EQ(h.text, "quorvalen-npu/" QV_VERSION_TEXT);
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
  EXPECT_EQ(f->stage, HttpFailure::Stage::Request);
  EXPECT_EQ(refusing.redirects.size(), 1u);
  EXPECT_TRUE(refusing.heads.empty());
}

TEST_F(HttpClientTest, AHandlerRefusalEndsTheRequestBeforeAnyBodyByte) {
  RecordingHandler h;
  h.refuse_head = true;
  const std::optional<HttpFailure> f = client_->get(server_->url("/build/cap/length"), h);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->stage, HttpFailure::Stage::Handler);
  EXPECT_EQ(f->error.message(), "refused at the head");
  EXPECT_EQ(h.chunks, 0);
}

// An exception must not unwind through the C library that calls the handler (on POSIX it would
// end the process): it ends the request as a failure that names what was thrown, not as the
// library's own failure to take the data.
TEST_F(HttpClientTest, AHandlerThatThrowsFailsTheRequestAndNothingElse) {
  struct Case {
    const char* name;
    bool at_head;  // else in the body
    const char* message;
  };
  const Case cases[] = {
      {"std::bad_alloc at the head", true, "out of memory while reading the response"},
      {"std::runtime_error in the body", false, "reading the response failed: no room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler h;
    (c.at_head ? h.throw_at_head : h.throw_in_body) = true;
    const std::optional<HttpFailure> f = client_->get(server_->url("/build/good/length"), h);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->stage, HttpFailure::Stage::Body);
    EXPECT_EQ(f->error.message(), c.message);
    EXPECT_EQ(h.text.size(), 0u);
  }
}

// Only the client follows redirects, and only the five redirect statuses: a 300 lists choices
// for the user agent, so with a Location it is still the final response, body and all.
TEST_F(HttpClientTest, A300WithALocationIsTheFinalResponse) {
  const std::string target = canary();
  RecordingHandler h;
  EXPECT_FALSE(client_->get(server_->url("/redirect?status=300&to=" + target), h).has_value());
  ASSERT_EQ(h.heads.size(), 1u);
  EXPECT_EQ(h.heads[0].status, 300);
  EXPECT_EQ(h.text, "redirect\n");
  EXPECT_TRUE(h.redirects.empty());
  EXPECT_FALSE(was_requested(target));
}

// The budget covers every hop: when it is spent by the time a redirect is to be followed, the
// request ends there, and nothing is sent to the target (given what is left, zero or less, a
// transfer would run with no limit, or with the last hop's). The clock stands still but for a
// jump as the client asks about the redirect: to exactly the budget's end, and past it.
TEST_F(HttpClientTest, ABudgetSpentBeforeARedirectEndsTheRequestBeforeTheNextHop) {
  for (const std::chrono::milliseconds spent : {20000ms, 20001ms}) {
    SCOPED_TRACE(spent.count());
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    HttpClientSettings settings;
    settings.timeout = 20s;
    settings.clock = [&now] { return now; };
    const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(settings);
    const std::string target = canary() + "/" + std::to_string(spent.count());
    RecordingHandler h;
    h.before_following = [&] { now = start + spent; };
    const std::optional<HttpFailure> f = client->get(server_->url("/redirect?to=" + target), h);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->stage, HttpFailure::Stage::Request);
    EXPECT_EQ(h.redirects.size(), 1u);
    EXPECT_TRUE(h.heads.empty());
    EXPECT_FALSE(was_requested(target));
  }
}

// Bytes past the declared length are no part of the body, whatever the platform's library hands
// on (Wine's WinHTTP hands them on for a short body), and the request ends at the declared
// length without waiting for the connection to close.
TEST_F(HttpClientTest, TheBodyEndsAtTheDeclaredLength) {
  HttpClientSettings settings;
  settings.timeout = 3s;
  const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(settings);
  for (const std::string path : {"/overlong/313/413", "/overlong/8000/8100", "/overlong/1/20000",
                                 "/overlong/100000/100100"}) {
    SCOPED_TRACE(path);
    RecordingHandler h;
    const std::optional<HttpFailure> f = client->get(server_->url(path), h);
    EXPECT_FALSE(f.has_value()) << f->error.message();
    ASSERT_EQ(h.heads.size(), 1u);
    EXPECT_EQ(h.text.size(), *h.heads[0].content_length);
    EXPECT_EQ(h.text.find('x'), std::string::npos);  // what came after the declared body
  }
}

TEST_F(HttpClientTest, TellsAFailureBeforeTheHeadFromOneInTheBody) {
  struct Case {
    std::string url;
    HttpFailure::Stage stage;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", HttpFailure::Stage::Request},  // nothing listens there
      {server_->url("/stall-head"), HttpFailure::Stage::Request},
      {server_->url("/truncated/length"), HttpFailure::Stage::Body},
      {server_->url("/stall-body"), HttpFailure::Stage::Body},
  };
  HttpClientSettings settings;
  settings.timeout = 500ms;
  const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingHandler h;
    const std::optional<HttpFailure> f = client->get(c.url, h);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->stage, c.stage) << f->error.message();
    EXPECT_EQ(h.heads.size(), c.stage == HttpFailure::Stage::Body ? 1u : 0u);
  }
}

// The policy judges the first line of every head by the status-line rule, interim heads and
// the head after them alike, and no other line: the lines a transport reports, one row a
// response, and the line at which the hop ends (none: every line taken).
TEST(HttpHopPolicyTest, ChecksTheFirstLineOfEveryHead) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    int refused_at;  // the index of the line refused, or -1
  } cases[] = {
      {"an interim head, then the final one",
       {"HTTP/1.1 103 Early Hints\r\n", "Link: </x>\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "Content-Length: 5\r\n", "\r\n"},
       -1},
      {"a field that looks like a status line", {"HTTP/1.1 200 OK\r\n", "HTTX/1.1 200 OK\r\n"}, -1},
      {"a bad status line after an interim head",
       {"HTTP/1.1 103 Early Hints\r\n", "\r\n", "HTTX/1.1 200 OK\r\n"},
       2},
      {"a bad status line after an interim head ended by a bare LF",
       {"HTTP/1.1 100 Continue\n", "\n", "HTTP/2 200\n"},
       2},
      {"a bad interim status line", {"HTTP/1.1 1000 Continue\r\n"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler h;
    HttpHopPolicy policy(h);
    int refused_at = -1;
    for (std::size_t i = 0; i < c.lines.size() && refused_at < 0; ++i) {
      if (!policy.on_head_line(c.lines[i])) refused_at = static_cast<int>(i);
    }
    EXPECT_EQ(refused_at, c.refused_at);
    if (c.refused_at >= 0) {
      ASSERT_TRUE(policy.failure().has_value());
      EXPECT_EQ(policy.failure()->error.message(), "a response status line that is not HTTP/1.x");
    }
  }
}

// What the client made of a response: "delivered <status>: <body>" (a long body by its size), or
// where it failed; `message`, when given, receives a failure's message.
std::string verdict(HttpClient& client, const std::string& url, std::string* message = nullptr) {
  RecordingHandler h;
  const std::optional<HttpFailure> f = client.get(url, h);
  if (f && message) *message = f->error.message();
  if (!f) {
    const std::string body = h.text.size() <= 64 ? h.text : std::to_string(h.bytes) + " bytes";
    return "delivered " + std::to_string(h.heads.at(0).status) + ": " + body;
  }
  switch (f->stage) {
    case HttpFailure::Stage::Request: return "refused before the head";
    case HttpFailure::Stage::Body:
      return "failed in the body after " + std::to_string(h.heads.at(0).status);
    case HttpFailure::Stage::Handler: break;
  }
  return "ended by the handler";
}

// A zero timeout is no budget at all, not one already spent: every hop runs without a limit.
TEST_F(HttpClientTest, AZeroTimeoutMeansNoBudget) {
  const std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(HttpClientSettings{});
  EXPECT_EQ(verdict(*client, server_->url("/chain/2")),
            "delivered 200: " + server_->value("good.size") + " bytes");
}

// One set of responses, byte for byte, and what each client makes of it: libcurl on POSIX, and
// on Windows WinHTTP, which these tests meet only as Wine's. The policy judges every head from
// its text, so the two agree wherever the library underneath hands on what was received; a row
// whose verdicts differ says what the library does differently, and each such row so far is
// Wine's. (What Windows' own WinHTTP makes of those rows no test here can show.)
TEST_F(HttpClientTest, BothClientsJudgeOneSetOfResponses) {
  const bool windows = std::filesystem::path::preferred_separator == '\\';
  auto raw = [&](const std::string& head, const std::string& body) {
    auto encoded = [](const std::string& bytes) {
      std::string out;
      for (const unsigned char c : bytes) {
        static const char* hex = "0123456789ABCDEF";
        out += {'%', hex[c >> 4], hex[c & 15]};
      }
      return out;
    };
    return server_->url("/raw?head=" + encoded(head) + "&body=" + encoded(body));
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string length5 = ok + "Content-Length: 5\r\n";
  const std::string good = "delivered 200: " + server_->value("good.size") + " bytes";
  struct Case {
    const char* name;
    std::string url;
    std::string posix;              // libcurl's verdict
    std::string wine = {};          // Wine's WinHTTP's, where it differs
    const char* why = "";           // what Wine's WinHTTP does differently
    const char* message = nullptr;  // the failure's message, where the row pins it
  };
  const Case cases[] = {
      {"a declared length", raw(length5 + "\r\n", "hello"), "delivered 200: hello"},
      {"chunked", raw(chunked, "5\r\nhello\r\n0\r\n\r\n"), "delivered 200: hello"},
      {"two lengths that disagree", raw(length5 + "Content-Length: 6\r\n\r\n", "hello"),
       "refused before the head"},
      {"a transfer coding other than chunked", server_->url("/coded"), "refused before the head"},
      {"a head of 180 KiB in lines within the limit", server_->url("/big-head/within"), good},
      {"a head over 256 KiB", server_->url("/big-head/total"), "refused before the head"},
      // The client's head limit stays below libcurl's 300 KiB (http_text.h), so that a head
      // between the two is refused by the client's own check on both builds, not by libcurl.
      {.name = "a head over 256 KiB, within libcurl's 300 KiB",
       .url = server_->url("/big-head/over"),
       .posix = "refused before the head",
       .message = "a response head of more than 262144 bytes"},
      {"a head of exactly 256 KiB", server_->url("/head-of/262144"), good},
      {"a head of 256 KiB and one byte, in its last field line", server_->url("/head-of/262145"),
       "refused before the head", good,
       "it cuts field values at 1,449 bytes, so the head it reports is far below the limit"},
      {"a 302 with an empty Location",
       raw("HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 5\r\n\r\n", "hello"),
       "delivered 302: hello"},
      {"an interim head first",
       raw("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + length5 + "\r\n", "hello"),
       "delivered 200: hello", "refused before the head",
       "it refuses to be asked for the head that follows an interim one "
       "(ERROR_WINHTTP_INCORRECT_HANDLE_STATE)"},
      {"a field folded over two lines", raw(length5 + "X-Folded: a\r\n b\r\n\r\n", "hello"),
       "delivered 200: hello", "delivered 200: \r\nhel",
       "it does not join the lines, and the body it delivers begins with a line end (cut at "
       "the declared five bytes)"},
      {"a NUL in a field", raw(length5 + std::string("X-Nul: a\0b\r\n\r\n", 13), "hello"),
       "refused before the head", "failed in the body after 200",
       "it hands the head on, and then the body fails"},
      {"a chunk size with a leading zero", raw(chunked, "05\r\nhello\r\n0\r\n\r\n"),
       "delivered 200: hello"},
      {"a chunk size with 16 leading zeros",
       raw(chunked, "00000000000000005\r\nhello\r\n0\r\n\r\n"), "failed in the body after 200",
       "delivered 200: hello", "it takes a size of more than 16 digits, which libcurl refuses"},
      {"a chunk size past 2^64", raw(chunked, "10000000000000005\r\nhello\r\n0\r\n\r\n"),
       "failed in the body after 200", "delivered 200: hello",
       "it keeps the size's low 64 bits, 5"},
      {"a field line over 64 KiB", server_->url("/big-head/line"), "refused before the head", good,
       "it cuts field values at 1,449 bytes and reports neither the cut nor the line's length"},
      {"a status line that is not HTTP's",
       raw("HTTX/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello"), "refused before the head"},
      // Status lines that libcurl takes itself, and Wine's WinHTTP refuses itself: on Linux only
      // the client's own rule refuses them (the HTTX row above is its case under Wine).
      {"a status line of HTTP/2 over HTTP/1.1",
       raw("HTTP/2 200\r\nContent-Length: 5\r\n\r\n", "hello"), "refused before the head"},
      {"a status run into its reason phrase",
       raw("HTTP/1.1 200OK\r\nContent-Length: 5\r\n\r\n", "hello"), "refused before the head"},
      // TLS servers that offer h2 first, as most do (the fixture's, like nginx's with http2):
      // both clients offer http/1.1 alone and get it.
      {"an h2-offering server", server_->url("/build/good/length", "https://localhost", "test_ca"),
       good},
      {"a 301 from plain http to an h2-offering server",
       server_->url("/redirect?status=301&to=" +
                    server_->url("/build/good/length", "https://localhost", "test_ca")),
       good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wine.empty(), *c.why == '\0') << "a row that differs says why, and only such a row";
    std::string message;
    EXPECT_EQ(verdict(*client_, c.url, &message), windows && !c.wine.empty() ? c.wine : c.posix);
    if (c.message) {
      EXPECT_EQ(message, c.message);
    }
  }
}

}  // namespace
}  // namespace qv
