#ifndef QV_PLATFORM_HTTP_CLIENT_H_
#define QV_PLATFORM_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv {

// Settings of an HTTP client.
struct HttpClientSettings {
  // Overall budget of one request (all redirect hops and the whole body); zero means none.
  std::chrono::milliseconds timeout{0};
  // A PEM file of further trust anchors, added to the system's store (tests); empty means none.
  std::string extra_ca_file;
  // Where the libcurl client finds the system's trust anchors: a PEM bundle, and a directory of
  // anchors named by their subject's hash (OpenSSL's layout, kept by Debian's ca-certificates
  // beside the bundle). Empty means libcurl's built-in places; tests name a store of their own.
  // The Windows client reads the system's certificate store instead, and ignores both.
  std::string system_ca_bundle{};
  std::string system_ca_directory{};
  // The most redirects one request follows; one more fails the request.
  int max_redirects = 10;
  // The clock that the budget is measured on; empty means std::chrono::steady_clock. Tests set
  // it to spend the budget between two redirect hops without waiting for it.
  std::function<std::chrono::steady_clock::time_point()> clock{};

  // A reading of `clock`.
  std::chrono::steady_clock::time_point now() const;
};

// The head of the final response of a request (after every redirect).
struct HttpResponseHead {
  int status = 0;
  // The declared length of the body (Content-Length), when the response declares one; a value
  // beyond 64 bits reads as UINT64_MAX, so that it still compares as larger than any limit.
  std::optional<std::uint64_t> content_length;
};

// What one request reports to its caller, on the thread that called HttpClient::get. The client
// calls on_head exactly once, before any body byte, then on_body for each piece of the body in
// order (any chunking; never with an empty piece). Returning an Error from either ends the
// request at once: nothing more is read or delivered, and get() returns that Error unchanged.
// An exception thrown by either ends the request too, as a failure of the body; it never
// escapes get() (on POSIX it would unwind through libcurl's C frames).
class HttpResponseHandler {
 public:
  virtual ~HttpResponseHandler() = default;

  // Whether the client may follow a redirect to `url` (absolute, resolved against the URL that
  // redirected). Asked before anything is sent to it; false ends the request.
  virtual bool may_follow_redirect(std::string_view url) = 0;
  virtual Result<void> on_head(const HttpResponseHead& head) = 0;
  virtual Result<void> on_body(std::span<const std::uint8_t> chunk) = 0;
};

// How a request ended without delivering the whole response.
struct HttpFailure {
  enum class Stage {
    // No final response head was delivered: the request could not be sent, no head arrived, a
    // redirect was refused or too many, or the budget ran out before the head.
    Request,
    // The head was delivered, then reading the body failed (connection lost, body shorter than
    // declared, budget ran out).
    Body,
    // The handler ended the request; `error` is the handler's own.
    Handler,
  };
  Stage stage;
  Error error;
};

// An HTTPS client: libcurl on POSIX (loaded on first request, not at start-up) and WinHTTP on
// Windows. Both builds behave alike because every judgement of a response is made here, from the
// head's own text, not from what the platform library makes of it:
// - TLS 1.2 or later only; the server's certificate is verified against the platform's trust
//   store and must name the host in a subjectAltName (a common name alone is not accepted).
// - The declared length is read by read_declared_length (http_text.h); a malformed or
//   conflicting one fails the request before any body byte.
// - Redirects (301, 302, 303, 307 and 308 with a Location; any other response is final) are
//   followed by the client itself, to resolve_url_reference (http_text.h) of the Location text
//   against the URL that redirected, after asking the handler; a redirect's body is never read.
//   Only http and https URLs are fetched, each connected to and requested exactly as
//   parse_http_url (http_text.h) reads it: never a fragment, never credentials.
// - The heads are held to check_response_head_line's limits, and a Transfer-Encoding other than
//   chunked fails the request (read_declared_length), before any body byte. Interim (1xx)
//   responses are passed over. Every request says "User-Agent: quorvalen-npu/<version>".
// - The budget ends the request at its end whatever the server's pace, in the head or the body.
// - Plain-http requests never go through a proxy: the caller allows them only to this machine,
//   and a proxy would carry them in clear text elsewhere. https follows the system's proxy
//   settings.
// What the library underneath hands on is all the policy sees: where Wine's WinHTTP changes a
// response before that, the builds' verdicts differ (each case in the table of both clients'
// verdicts, http_client_test.cpp).
// Construction is cheap and cannot fail. Thread-safe: several requests may run at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

  // Sends a GET for `url` with no headers of the caller's and no body, and streams the final
  // response to `handler`. nullopt when the whole body was delivered.
  [[nodiscard]] std::optional<HttpFailure> get(std::string_view url, HttpResponseHandler& handler);

 private:
  const HttpClientSettings settings_;
};

// What the Windows client asks of WinHTTP that no test can watch on the wire under Wine (its TLS
// library refuses TLS 1.0 and 1.1 whatever it is asked, and Wine has no system proxy settings).
// Defined in the Windows build only.
// The TLS versions of each protocol set the client offers, in the order it tries them, as
// "TLS 1.2, TLS 1.3"; any flag outside the known ones shows as "other bits N".
std::vector<std::string> winhttp_secure_protocol_attempts();
// How the https session finds its proxy: "automatic proxy" (the user's and system's settings,
// Windows 8.1 and later) or "default proxy" (the static configuration, where the first is
// refused); an Error when WinHTTP cannot be loaded.
Result<std::string> winhttp_proxy_access();
// The session that a request for `url` goes through: "no proxy" or "the system's proxy"; an
// Error when WinHTTP cannot be loaded or `url` is no http or https URL.
Result<std::string> winhttp_session_for(std::string_view url);
// What a request of the client with `budget_left` of its budget asks of WinHTTP, as WinHTTP
// reads it back: "resolve time-out N", "connect time-out N", "send time-out N", "receive
// time-out N", "receive-response time-out N" (milliseconds; 0 is none) and "head limit N"
// (bytes), each "unreadable (...)" where WinHTTP does not say; an Error when WinHTTP cannot be
// loaded.
Result<std::vector<std::string>> winhttp_request_options(std::chrono::milliseconds budget_left);

// An exception caught from a response handler, as the error of the request it ended.
Error describe_exception(const std::exception_ptr& thrown);

// The platform's half of the client. HttpClient holds the policy above (the
// budget across hops, the one reading of each URL, the judgement of each head, the redirects and
// their messages) and leaves each platform only its transport, which makes one hop: connects,
// sends the request, reads the head's text and the body, and reports them to an HttpHopPolicy.

struct HttpUrl;

// One hop of a request (one request sent, one response read) as the client's policy sees it.
// The transport reports each line of the response's heads, each complete head and each piece of
// the body; every report answers whether the transport may go on, and false ends the hop at once
// (nothing more is read). Calls the request's handler; used by the requesting thread only.
class HttpHopPolicy {
 public:
  explicit HttpHopPolicy(HttpResponseHandler& handler) : handler_(handler) {}

  // One line of a head, its end included, interim heads counted too: false when the line or the
  // heads so far are over check_response_head_line's limits, or a head's first line is no
  // status line by check_response_status_line.
  bool on_head_line(std::string_view line);
  // A complete head: its status and its field lines (after the status line). An interim head
  // (below 200) is passed over; a redirect with a Location ends the hop, its body unread; any
  // other head is the final one, judged by its declared length and delivered to the handler.
  bool on_head(int status, std::string_view fields);
  // A piece of the final response's body, delivered to the handler; nothing happens for an empty
  // piece or one that comes before the final head was delivered. Of a body of declared length
  // only what lies within that length is delivered (a platform library may hand on bytes past
  // it); the transport stops reading once body_complete().
  bool on_body(std::span<const std::uint8_t> chunk);
  // Whether the whole declared length of the delivered head's body has been delivered.
  bool body_complete() const {
    return delivered_ && delivered_->content_length && body_bytes_ == *delivered_->content_length;
  }
  // An exception that the transport caught in its own code during the hop.
  void on_exception(const std::exception_ptr& thrown);

  bool head_delivered() const { return delivered_.has_value(); }
  // The declared length of the delivered head's body, when it declares one.
  std::optional<std::uint64_t> declared_length() const {
    return delivered_ ? delivered_->content_length : std::nullopt;
  }
  // Where a redirect's head pointed (the Location text, unresolved), when the hop ended there.
  const std::optional<std::string>& location() const { return location_; }
  // How the hop failed by the policy's judgement or the handler's, when it did.
  const std::optional<HttpFailure>& failure() const { return failure_; }

 private:
  // Calls the handler; what it returns or throws becomes the hop's failure. False on a failure.
  template <typename Deliver>
  bool call_handler(Deliver deliver);

  HttpResponseHandler& handler_;
  std::size_t head_bytes_ = 0;
  bool at_status_line_ = true;  // the next line reported begins a head
  std::optional<HttpResponseHead> delivered_;
  std::uint64_t body_bytes_ = 0;  // delivered to the handler
  std::optional<std::string> location_;
  std::optional<HttpFailure> failure_;
};

// How much of a request's budget is left when a hop starts.
struct HttpBudget {
  // When the budget ends; nullopt when the request has none.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // What is left of it, at least 1 ms; zero when the request has none.
  std::chrono::milliseconds left{0};
};

// The platform's way of making one hop. One per request, so that it may keep what the hops of
// a request share; used by the requesting thread only.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Prepares for the request's hops (loads the platform's library, reads the trust anchors...);
  // an Error fails the request before anything is sent.
  virtual Result<void> open() = 0;
  // The error of a request whose budget ran out before a hop could start.
  virtual Error budget_spent() const = 0;
  // Makes one hop: sends the request for `where` and reports the response to `policy` until the
  // response ends or `policy` says stop, each wait ending by the budget's end. An Error when the
  // platform failed (the connection, the handshake, a wait, the body); what `policy` judged is
  // read from `policy` instead.
  virtual Result<void> round_trip(const HttpUrl& where, const HttpBudget& budget,
                                  HttpHopPolicy& policy) = 0;
};

// A transport for one request of a client with `settings`; defined by each platform's file.
std::unique_ptr<HttpTransport> make_http_transport(const HttpClientSettings& settings);

}  // namespace qv

#endif  // QV_PLATFORM_HTTP_CLIENT_H_
