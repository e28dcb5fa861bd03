#ifndef QV_PLATFORM_HTTP_CLIENT_H_
#define QV_PLATFORM_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace qv {

// Settings of an HTTP client.
struct HttpClientSettings {
  // Overall budget of one request (all redirect hops and the whole body); zero means none.
  std::chrono::milliseconds timeout{0};
  // A PEM file of further trust anchors, added to the system's store (tests); empty means none.
  std::string extra_ca_file;
  // The most redirects one request follows; one more fails the request.
  int max_redirects = 10;
};

// The head of the final response of a request (after every redirect).
struct HttpResponseHead {
  int status = 0;
  // The declared length of the body (Content-Length), when the response declares one.
  std::optional<std::uint64_t> content_length;
};

// What one request reports to its caller, on the thread that called HttpClient::get. The client
// calls on_head exactly once, before any body byte, then on_body for each piece of the body in
// order (any chunking; never with an empty piece). Returning an Error from either ends the
// request at once: nothing more is read or delivered, and get() returns that Error unchanged.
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
    kRequest,
    // The head was delivered, then reading the body failed (connection lost, body shorter than
    // declared, budget ran out).
    kBody,
    // The handler ended the request; `error` is the handler's own.
    kHandler,
  };
  Stage stage;
  Error error;
};

// An HTTPS client: libcurl on POSIX (loaded on first request, not at start-up) and WinHTTP on
// Windows. Certificates are verified against the platform's trust store. The client follows
// redirects itself (301, 302, 303, 307 and 308 with a Location; any other response is final),
// asking the handler about every target first; only http and https URLs are fetched.
// Construction is cheap and cannot fail. Thread-safe: several requests may run at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends a GET for `url` with no headers of the caller's and no body, and streams the final
  // response to `handler`. nullopt when the whole body was delivered.
  [[nodiscard]] virtual std::optional<HttpFailure> get(std::string_view url,
                                                       HttpResponseHandler& handler) = 0;
};

std::unique_ptr<HttpClient> make_http_client(const HttpClientSettings& settings);

// The standard reason phrase of an HTTP status code (the IANA registry, e.g. "Not Found" for
// 404), or empty when the code has none.
std::string_view http_reason_phrase(int status);

// `reference` (a Location value) resolved against the absolute URL `base` as RFC 3986 section 5.2
// prescribes; the result has no fragment unless `reference` carries one.
std::string resolve_url_reference(std::string_view base, std::string_view reference);

}  // namespace qv

#endif  // QV_PLATFORM_HTTP_CLIENT_H_
