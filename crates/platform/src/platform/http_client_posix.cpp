// The HTTP client's transport on POSIX: the system's libcurl, loaded on the first request (the
// policy over its hops is http_client.cpp's). The executable does not link libcurl (it would cost
// every command its start-up); curl.h supplies types and constants only, and the few functions
// called are looked up at run time.

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "platform/dynamic_library.h"
#include "platform/http_client.h"
#include "platform/http_text.h"
#include "version/qv_version.h"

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
  decltype(&::curl_version_info) version_info;
};

// Loads libcurl and initialises it, once; later calls return the first outcome.
const Result<CurlApi>& curl_api() {
  static const Result<CurlApi> api = []() -> Result<CurlApi> {
    Result<void*> lib = load_system_library({"libcurl.so.4"});
    if (!lib.ok()) return Error("libcurl is not available", lib.error());
    CurlApi a{};
    SymbolBinder binder(lib.value());
    binder.bind(a.global_init, "curl_global_init");
    binder.bind(a.easy_init, "curl_easy_init");
    binder.bind(a.easy_setopt, "curl_easy_setopt");
    binder.bind(a.easy_perform, "curl_easy_perform");
    binder.bind(a.easy_getinfo, "curl_easy_getinfo");
    binder.bind(a.easy_cleanup, "curl_easy_cleanup");
    binder.bind(a.easy_strerror, "curl_easy_strerror");
    binder.bind(a.version_info, "curl_version_info");
    if (!binder.complete()) return Error("libcurl lacks a function the client needs");
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return Error("libcurl could not be initialised");
    }
    return a;
  }();
  return api;
}

// OpenSSL's opaque types, declared under their own names so that the function pointers below have
// exactly the types of the library's prototypes; no OpenSSL header is needed to build the program.
struct ssl_ctx_st;
struct x509_store_ctx_st;
struct x509_st;
struct stack_st;
struct GENERAL_NAME_st;

// The OpenSSL 3 functions that the certificate rule below needs, from the libssl and libcrypto
// that libcurl itself has loaded (loading a soname that is already loaded yields that library).
struct OpenSslApi {
  void (*ctx_set_verify)(ssl_ctx_st*, int, int (*)(int, x509_store_ctx_st*));
  int (*store_error_depth)(x509_store_ctx_st*);
  x509_st* (*store_current_cert)(x509_store_ctx_st*);
  void (*store_set_error)(x509_store_ctx_st*, int);
  void* (*get_ext_d2i)(const x509_st*, int, int*, int*);
  int (*stack_count)(const stack_st*);
  void* (*stack_value)(const stack_st*, int);
  void* (*general_name_value)(const GENERAL_NAME_st*, int*);
  void (*general_names_free)(stack_st*);
};

constexpr int SSL_VERIFY_PEER = 1;           // SSL_VERIFY_PEER
constexpr int NID_SUBJECT_ALT_NAME = 85;     // NID_subject_alt_name
constexpr int GENERAL_NAME_DNS = 2;          // GEN_DNS
constexpr int GENERAL_NAME_IP = 7;           // GEN_IPADD
constexpr int ERROR_HOSTNAME_MISMATCH = 62;  // X509_V_ERR_HOSTNAME_MISMATCH

// Loaded with the first https request; null when libcurl's TLS library is not OpenSSL 3, in which
// case https requests fail rather than run without the rule.
const OpenSslApi* openssl_api(const CurlApi& curl) {
  static const std::optional<OpenSslApi> api = [&]() -> std::optional<OpenSslApi> {
    const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr ||
        !std::string_view(info->ssl_version).starts_with("OpenSSL/3.")) {
      return std::nullopt;
    }
    Result<void*> ssl = load_system_library({"libssl.so.3"});
    Result<void*> crypto = load_system_library({"libcrypto.so.3"});
    if (!ssl.ok() || !crypto.ok()) return std::nullopt;
    OpenSslApi a{};
    SymbolBinder from_ssl(ssl.value());
    SymbolBinder from_crypto(crypto.value());
    from_ssl.bind(a.ctx_set_verify, "SSL_CTX_set_verify");
    from_crypto.bind(a.store_error_depth, "X509_STORE_CTX_get_error_depth");
    from_crypto.bind(a.store_current_cert, "X509_STORE_CTX_get_current_cert");
    from_crypto.bind(a.store_set_error, "X509_STORE_CTX_set_error");
    from_crypto.bind(a.get_ext_d2i, "X509_get_ext_d2i");
    from_crypto.bind(a.stack_count, "OPENSSL_sk_num");
    from_crypto.bind(a.stack_value, "OPENSSL_sk_value");
    from_crypto.bind(a.general_name_value, "GENERAL_NAME_get0_value");
    from_crypto.bind(a.general_names_free, "GENERAL_NAMES_free");
    if (!from_ssl.complete() || !from_crypto.complete()) return std::nullopt;
    return a;
  }();
  return api ? &*api : nullptr;
}

// OpenSSL's verification callback, for each certificate of the server's chain. libcurl matches
// the host against the leaf's DNS and IP subjectAltNames when it has any, and falls back to the
// common name when it has none; refusing a leaf without any such name leaves only the first.
// A C callback: nothing here throws.
int require_subject_alt_name(int preverified, x509_store_ctx_st* store) {
  if (preverified == 0) return 0;
  const OpenSslApi& ssl = *openssl_api(curl_api().value());
  if (ssl.store_error_depth(store) != 0) return 1;
  auto* names = static_cast<stack_st*>(
      ssl.get_ext_d2i(ssl.store_current_cert(store), NID_SUBJECT_ALT_NAME, nullptr, nullptr));
  bool named = false;
  if (names != nullptr) {
    for (int i = 0; i < ssl.stack_count(names) && !named; ++i) {
      int type = -1;
      ssl.general_name_value(static_cast<const GENERAL_NAME_st*>(ssl.stack_value(names, i)), &type);
      named = type == GENERAL_NAME_DNS || type == GENERAL_NAME_IP;
    }
    ssl.general_names_free(names);
  }
  if (!named) ssl.store_set_error(store, ERROR_HOSTNAME_MISMATCH);
  return named ? 1 : 0;
}

// libcurl's last word before each TLS handshake (CURLOPT_SSL_CTX_FUNCTION).
CURLcode on_ssl_context(CURL*, void* context, void*) {
  const OpenSslApi& ssl = *openssl_api(curl_api().value());
  ssl.ctx_set_verify(static_cast<ssl_ctx_st*>(context), SSL_VERIFY_PEER, &require_subject_alt_name);
  return CURLE_OK;
}

// The receive buffer of a transfer (libcurl allows up to 10 MiB).
constexpr long HTTP_RECEIVE_BUFFER_BYTES = 512L * 1024;

// What libcurl's callbacks of one hop (one perform) work with. Reset before each hop.
struct CallbackState {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  HttpHopPolicy* policy = nullptr;  // judges each head and delivers the response
  std::string fields;               // the field lines of the head being read
  bool at_status_line = true;       // the next header line begins a head
};

// Runs the body of a libcurl callback; an exception is handed to the policy, so that it never
// unwinds through libcurl, and the transfer is aborted with `abort`.
template <typename Body>
size_t guarded(CallbackState& state, size_t abort, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    state.policy->on_exception(std::current_exception());
    return abort;
  }
}

// Called with each header line of each head (interim, redirect, final) and with trailers.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  CallbackState& state = *static_cast<CallbackState*>(user);
  const size_t n = size * count;
  return guarded(state, 0, [&]() -> size_t {
    if (state.policy->head_delivered()) return n;  // trailers
    const std::string_view line(data, n);
    if (!state.policy->on_head_line(line)) return 0;
    // Only the first line of a head is its status line: a field may begin with "HTTP/" too,
    // and must not make the client forget the fields before it (a declared length among them).
    if (state.at_status_line) {
      state.fields.clear();
      state.at_status_line = false;
      return n;
    }
    if (line != "\r\n" && line != "\n") {
      state.fields += line;
      return n;
    }
    // The blank line that ends a head.
    long status = 0;
    state.api->easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
    if (!state.policy->on_head(static_cast<int>(status), state.fields)) return 0;
    state.at_status_line = true;  // after an interim head, the next head follows
    return n;
  });
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  CallbackState& state = *static_cast<CallbackState*>(user);
  const size_t n = size * count;
  return guarded(state, CURL_WRITEFUNC_ERROR, [&]() -> size_t {
    if (!state.policy->on_body({reinterpret_cast<const std::uint8_t*>(data), n})) {
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  });
}

// The hops of one request on one libcurl transfer, whose settings they share.
class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(const HttpClientSettings& settings) : settings_(settings) {}

  Result<void> open() override {
    const Result<CurlApi>& loaded = curl_api();
    if (!loaded.ok()) return loaded.error();
    api_ = &loaded.value();
    easy_.reset(api_->easy_init());
    if (!easy_) return Error("libcurl could not create a transfer");
    return configure();
  }

  Error budget_spent() const override {
    return Error("timed out after " + std::to_string(settings_.timeout.count()) +
                 " ms before a response arrived");
  }

  Result<void> round_trip(const HttpUrl& where, const HttpBudget& budget,
                          HttpHopPolicy& policy) override {
    callbacks_ = CallbackState{};
    callbacks_.api = api_;
    callbacks_.easy = easy_.get();
    callbacks_.policy = &policy;
    error_text_[0] = '\0';
    // libcurl is given the URL as the platform-neutral reading has it (no userinfo, no
    // fragment), so that it connects exactly where that reading and the policy say.
    const std::string wire_url = (where.secure ? "https://" : "http://") + where.host + ":" +
                                 std::to_string(where.port) + where.target;
    api_->easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(budget.left.count()));
    api_->easy_setopt(easy_.get(), CURLOPT_URL, wire_url.c_str());
    // Never through a proxy in clear text; "" overrides the proxy variables of the
    // environment, null restores them.
    api_->easy_setopt(easy_.get(), CURLOPT_PROXY,
                      where.secure ? static_cast<const char*>(nullptr) : "");
    const CURLcode rc = api_->easy_perform(easy_.get());
    if (rc == CURLE_OK) return {};
    std::string message = api_->easy_strerror(rc);
    if (error_text_[0] != '\0') message += std::string(": ") + error_text_;
    return Error(message);
  }

 private:
  // Settings shared by every hop of a request.
  Result<void> configure() {
    const CurlApi& api = *api_;
    CURL* easy = easy_.get();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && api.easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_NOSIGNAL, 1L);  // several requests may run on several threads
    set(CURLOPT_ERRORBUFFER, error_text_);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_USERAGENT, "quorvalen-npu/" QV_VERSION_TEXT);
    set(CURLOPT_FOLLOWLOCATION, 0L);  // we follow redirects ourselves, after the URL policy
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // HTTP/1.1 only, as the Windows client speaks it: ALPN then offers http/1.1 alone, which every
    // server speaks, and the heads the policy judges are HTTP/1.x text. Offered h2, most servers
    // take it, and libcurl reports an "HTTP/2 200" line that is no HTTP/1.x status line.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer to CONNECT is no response head
    set(CURLOPT_HEADERFUNCTION, &on_header_line);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&callbacks_));
    set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&callbacks_));
    // libcurl's default 16 KiB receive buffer costs a recvfrom and a poll per 16 KiB: some 10,000
    // of each for a 150 MiB build. 512 KiB takes that to about 300.
    set(CURLOPT_BUFFERSIZE, HTTP_RECEIVE_BUFFER_BYTES);
    if (!ok) return Error("libcurl refused a transfer setting");
    if (openssl_api(api) == nullptr) {
      return Error(
          "libcurl's TLS library is not OpenSSL 3, whose certificates the client needs "
          "to check");
    }
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    if (!ok) return Error("libcurl refused the certificate check");
    return configure_trust();
  }

  // The anchors a server's chain must end at: the system's, and the extra file's beside them.
  // libcurl's built-in places name both Debian's bundle and its hashed directory. OpenSSL parses
  // the bundle whole before every handshake (some 140 roots: 20-30 ms of every request here,
  // more than the rest of a small download); the directory it reads during the verification,
  // only the files named by the hash of an issuer that the chain names. So where the directory
  // holds hashed names it alone stands for the system's store (Debian's bundle is made from the
  // same anchors), and the bundle is read only where the directory does not.
  Result<void> configure_trust() {
    const std::string directory = system_place(settings_.system_ca_directory, CURLINFO_CAPATH);
    const bool hashed = !directory.empty() && is_hashed_anchor_directory(directory.c_str());
    const std::string bundle =
        hashed ? std::string() : system_place(settings_.system_ca_bundle, CURLINFO_CAINFO);
    bool ok = true;
    const auto set_place = [&](CURLoption option, const std::string& place) {
      const char* value = place.empty() ? nullptr : place.c_str();  // null: no such place
      ok = ok && api_->easy_setopt(easy_.get(), option, value) == CURLE_OK;
    };
    set_place(CURLOPT_CAPATH, hashed ? directory : std::string());
    set_place(CURLOPT_CAINFO, bundle);
    if (!ok) return Error("libcurl refused the system's trust anchors");
    if (settings_.extra_ca_file.empty()) return {};
    // The extra anchors go to libcurl in memory, which takes the place of the bundle's file:
    // the bundle, where it is read at all, goes first in it, so that the extra file adds to the
    // system's trust rather than replacing it.
    std::string anchors;
    if (!bundle.empty() && append_file(bundle.c_str(), anchors)) anchors += '\n';
    if (!append_file(settings_.extra_ca_file.c_str(), anchors)) {
      return Error("cannot read the trust anchors in " + settings_.extra_ca_file);
    }
    curl_blob blob{anchors.data(), anchors.size(), CURL_BLOB_COPY};
    if (api_->easy_setopt(easy_.get(), CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
      return Error("libcurl refused the extra trust anchors");
    }
    return {};
  }

  // `place` where it is given, else libcurl's built-in one (`info`: CURLINFO_CAINFO or
  // CURLINFO_CAPATH); empty when libcurl has none.
  std::string system_place(const std::string& place, CURLINFO info) const {
    if (!place.empty()) return place;
    char* built_in = nullptr;
    if (api_->easy_getinfo(easy_.get(), info, &built_in) != CURLE_OK || built_in == nullptr) {
      return {};
    }
    return built_in;
  }

  // Whether `path` is a directory holding at least one anchor under OpenSSL's hashed name
  // ("%08x.%d": the subject's hash, then a sequence number). A directory without such names (not
  // rehashed, or no store at all) would let OpenSSL find nothing in it.
  static bool is_hashed_anchor_directory(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return false;
    bool hashed = false;
    while (!hashed) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      hashed = is_hashed_anchor_name(entry->d_name);
    }
    ::closedir(dir);
    return hashed;
  }

  static bool is_hashed_anchor_name(std::string_view name) {
    constexpr std::size_t HASH_DIGITS = 8;
    if (name.size() < HASH_DIGITS + 2 || name[HASH_DIGITS] != '.') return false;
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::string_view hash = name.substr(0, HASH_DIGITS);
    const std::string_view sequence = name.substr(HASH_DIGITS + 1);
    return std::all_of(hash.begin(), hash.end(), is_hex) &&
           std::all_of(sequence.begin(), sequence.end(), is_digit);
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

  const HttpClientSettings& settings_;
  const CurlApi* api_ = nullptr;
  // Cleaned up with the easy_cleanup that curl_api() bound; a null handle is never passed to it.
  struct EasyCleanup {
    void operator()(CURL* easy) const { curl_api().value().easy_cleanup(easy); }
  };
  std::unique_ptr<CURL, EasyCleanup> easy_;
  char error_text_[CURL_ERROR_SIZE] = {};
  CallbackState callbacks_;
};

}  // namespace

std::unique_ptr<HttpTransport> make_http_transport(const HttpClientSettings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace qv
