#ifndef QV_PLATFORM_HTTP_CLIENT_H_
#define QV_PLATFORM_HTTP_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>

#include "result.h"

namespace qv {

// Settings of an HTTP client.
struct HttpClientSettings {
  // Overall budget of one request (all redirect hops and the whole body); zero means none.
  std::chrono::milliseconds timeout{0};
  // A PEM file of further trust anchors, added to the system's store (tests); empty means none.
  std::string extra_ca_file;
};

// An HTTPS client: libcurl on POSIX (loaded on first request, not at start-up) and WinHTTP on
// Windows. Construction is cheap and cannot fail. Thread-safe: several requests may run at once.
// (The request interface is declared below by the download work.)
class HttpClient {
 public:
  virtual ~HttpClient() = default;
};

std::unique_ptr<HttpClient> make_http_client(const HttpClientSettings& settings);

}  // namespace qv

#endif  // QV_PLATFORM_HTTP_CLIENT_H_
