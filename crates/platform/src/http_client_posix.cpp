// The HTTP client on POSIX: the system's libcurl, loaded on the first request. The executable does
// not link libcurl (it would cost every command its start-up); curl.h supplies types and
// constants only, and the few functions called are looked up at run time.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "dynamic_library.h"
#include "http_client.h"

namespace qv {
namespace {

// The libcurl entry points the client calls, resolved once per process.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
};

// Loads libcurl and initialises it, once; later calls return the first outcome.
const Result<CurlApi>& curl_api() {
  static const Result<CurlApi> api = []() -> Result<CurlApi> {
    Result<void*> lib = load_system_library({"libcurl.so.4"});
    if (!lib.ok()) return Error("libcurl is not available", lib.error());
    CurlApi a{};
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          library_symbol(lib.value(), name));
      complete = complete && fn != nullptr;
    };
    bind(a.global_init, "curl_global_init");
    bind(a.easy_init, "curl_easy_init");
    bind(a.easy_setopt, "curl_easy_setopt");
    bind(a.easy_perform, "curl_easy_perform");
    bind(a.easy_getinfo, "curl_easy_getinfo");
    bind(a.easy_cleanup, "curl_easy_cleanup");
    bind(a.easy_strerror, "curl_easy_strerror");
    if (!complete) return Error("libcurl lacks a function the client needs");
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return Error("libcurl could not be initialised");
    }
    return a;
  }();
  return api;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// What one hop (one perform) has seen so far. Reset before each hop.
struct Hop {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  HttpResponseHandler* handler = nullptr;
  bool has_location = false;     // the head being read carries a non-empty Location
  bool redirect = false;         // this hop's final head is a redirect: its body is discarded
  bool head_delivered = false;   // the final head has gone to the handler
  std::optional<Error> handler_error;
};

// Called with each header line of each head (interim, redirect, final) and with trailers.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop.head_delivered || hop.redirect) return n;  // trailers, or a redirect's leftovers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    hop.has_location = false;
    return n;
  }
  if (line != "\r\n" && line != "\n") {
    if (starts_with_ignoring_case(line, "location:")) {
      std::string_view value = line.substr(9);
      const std::size_t first = value.find_first_not_of(" \t\r\n");
      hop.has_location = first != std::string_view::npos;
    }
    return n;
  }
  // The blank line that ends a head.
  long status = 0;
  hop.api->easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim head; the real one follows
  if (is_redirect_status(status) && hop.has_location) {
    hop.redirect = true;
    return n;
  }
  HttpResponseHead head;
  head.status = static_cast<int>(status);
  curl_off_t length = -1;
  if (hop.api->easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  hop.head_delivered = true;
  if (Result<void> r = hop.handler->on_head(head); !r.ok()) {
    hop.handler_error = r.error();
    return 0;  // ends the transfer before any body byte is read
  }
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  if (!hop.head_delivered || n == 0) return n;  // a redirect's body
  if (Result<void> r = hop.handler->on_body({reinterpret_cast<const std::uint8_t*>(data), n});
      !r.ok()) {
    hop.handler_error = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

HttpFailure request_failure(std::string message) {
  return {HttpFailure::Stage::kRequest, Error(std::move(message))};
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

  std::optional<HttpFailure> get(std::string_view url, HttpResponseHandler& handler) override {
    const auto start = std::chrono::steady_clock::now();
    const Result<CurlApi>& loaded = curl_api();
    if (!loaded.ok()) return HttpFailure{HttpFailure::Stage::kRequest, loaded.error()};
    const CurlApi& api = loaded.value();

    std::unique_ptr<CURL, decltype(api.easy_cleanup)> easy(api.easy_init(), api.easy_cleanup);
    if (!easy) return request_failure("libcurl could not create a transfer");
    char error_text[CURL_ERROR_SIZE] = {};
    Hop hop;
    if (std::optional<HttpFailure> f = configure(api, easy.get(), hop, error_text)) return f;

    std::string current(url);
    for (int redirects = 0;; ++redirects) {
      long budget_ms = 0;
      if (settings_.timeout.count() > 0) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        budget_ms = static_cast<long>((settings_.timeout - spent).count());
        if (budget_ms <= 0) {
          return request_failure("timed out after " + std::to_string(settings_.timeout.count()) +
                                 " ms before a response arrived");
        }
      }
      hop = Hop{};
      hop.api = &api;
      hop.easy = easy.get();
      hop.handler = &handler;
      error_text[0] = '\0';
      api.easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, budget_ms);
      api.easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
      const CURLcode rc = api.easy_perform(easy.get());

      if (hop.handler_error) return HttpFailure{HttpFailure::Stage::kHandler, *hop.handler_error};
      if (rc != CURLE_OK) {
        std::string message = api.easy_strerror(rc);
        if (error_text[0] != '\0') message += std::string(": ") + error_text;
        return HttpFailure{hop.head_delivered ? HttpFailure::Stage::kBody
                                              : HttpFailure::Stage::kRequest,
                           Error(message)};
      }
      if (hop.head_delivered) return std::nullopt;
      if (!hop.redirect) return request_failure("the connection closed inside the response head");

      char* target = nullptr;
      api.easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &target);
      if (target == nullptr) return request_failure("redirect with an unusable Location");
      if (redirects == settings_.max_redirects) {
        return request_failure("more than " + std::to_string(settings_.max_redirects) +
                               " redirects");
      }
      if (!handler.may_follow_redirect(target)) {
        return request_failure(std::string("redirect to ") + target + " refused");
      }
      current = target;
    }
  }

 private:
  // Settings shared by every hop of a request.
  std::optional<HttpFailure> configure(const CurlApi& api, CURL* easy, Hop& hop,
                                       char* error_text) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && api.easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_NOSIGNAL, 1L);  // several requests may run on several threads
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);  // we follow redirects ourselves, after the URL policy
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_HEADERFUNCTION, &on_header_line);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&hop));
    set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&hop));
    if (!ok) return request_failure("libcurl refused a transfer setting");
    if (!settings_.extra_ca_file.empty()) {
      Result<std::string> bundle = trust_bundle(api, easy);
      if (!bundle.ok()) return HttpFailure{HttpFailure::Stage::kRequest, bundle.error()};
      curl_blob blob{bundle.value().data(), bundle.value().size(), CURL_BLOB_COPY};
      set(CURLOPT_CAINFO_BLOB, &blob);
      if (!ok) return request_failure("libcurl refused the extra trust anchors");
    }
    return std::nullopt;
  }

  // The system's CA bundle followed by the extra anchors, so that the extra file adds to the
  // system's trust rather than replacing it.
  Result<std::string> trust_bundle(const CurlApi& api, CURL* easy) {
    std::string bundle;
    char* system_file = nullptr;
    if (api.easy_getinfo(easy, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file) {
      append_file(system_file, bundle);
      bundle += '\n';
    }
    if (!append_file(settings_.extra_ca_file.c_str(), bundle)) {
      return Error("cannot read the trust anchors in " + settings_.extra_ca_file);
    }
    return bundle;
  }

  // Appends the contents of `path` to `out`; false when it cannot be read. Plain POSIX reads:
  // iostreams would pull the C++ locale machinery, and its start-up initialisers, into every
  // command.
  static bool append_file(const char* path, std::string& out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
  }

  const HttpClientSettings settings_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(const HttpClientSettings& settings) {
  return std::make_unique<CurlHttpClient>(settings);
}

}  // namespace qv
