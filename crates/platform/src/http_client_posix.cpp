#include "http_client.h"

// Placeholder until the download client lands: a client that cannot send anything.
namespace qv {
namespace {
class PendingHttpClient : public HttpClient {};
}  // namespace
std::unique_ptr<HttpClient> make_http_client(const HttpClientSettings&) {
  return std::make_unique<PendingHttpClient>();
}
}  // namespace qv
