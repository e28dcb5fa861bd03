// The parts of the HTTP client that do not depend on the platform.

#include "platform/http_client.h"

#include <new>

namespace qv {

std::chrono::steady_clock::time_point HttpClientSettings::now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

Error describe_exception(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return Error("out of memory while reading the response");
  } catch (const std::exception& e) {
    return Error(std::string("reading the response failed: ") + e.what());
  } catch (...) {
    return Error("reading the response failed");
  }
}

}  // namespace qv
