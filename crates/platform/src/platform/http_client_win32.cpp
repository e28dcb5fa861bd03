// The HTTP client on Windows: WinHTTP, whose DLL is loaded from the system directory on the first
// request, and crypt32 for the client's own look at the server's certificate. winhttp.h and
// wincrypt.h supply types and constants only; the executable imports nothing from either.

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/http_text.h"
#include "platform/dynamic_library.h"
#include "platform/http_client.h"

namespace qv {
namespace {

// The WinHTTP entry points the client calls, resolved once per process.
struct WinHttpApi {
  decltype(&::WinHttpOpen) open;
  decltype(&::WinHttpCrackUrl) crack_url;
  decltype(&::WinHttpConnect) connect;
  decltype(&::WinHttpOpenRequest) open_request;
  decltype(&::WinHttpSetOption) set_option;
  decltype(&::WinHttpQueryOption) query_option;
  decltype(&::WinHttpSetTimeouts) set_timeouts;
  decltype(&::WinHttpSendRequest) send_request;
  decltype(&::WinHttpReceiveResponse) receive_response;
  decltype(&::WinHttpQueryHeaders) query_headers;
  decltype(&::WinHttpReadData) read_data;
  decltype(&::WinHttpCloseHandle) close_handle;
  // Shared by every request; WinHTTP sessions are thread-safe. https goes through the system's
  // proxy settings, plain http never through a proxy.
  HINTERNET session = nullptr;
  HINTERNET direct_session = nullptr;
};

// Opens a session that accepts TLS 1.2 and later only. Windows builds that predate TLS 1.3
// refuse its flag; they get TLS 1.2 alone.
HINTERNET open_session(const WinHttpApi& a, DWORD access) {
  HINTERNET session =
      a.open(nullptr, access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return nullptr;
  for (DWORD protocols : {DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 |
                                WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3},
                          DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2}}) {
    if (a.set_option(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return session;
    }
  }
  const DWORD error = GetLastError();
  a.close_handle(session);
  SetLastError(error);
  return nullptr;
}

const Result<WinHttpApi>& winhttp_api() {
  static const Result<WinHttpApi> api = []() -> Result<WinHttpApi> {
    Result<void*> lib = load_system_library({"winhttp.dll"});
    if (!lib.ok()) return Error("WinHTTP is not available", lib.error());
    WinHttpApi a{};
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          library_symbol(lib.value(), name));
      complete = complete && fn != nullptr;
    };
    bind(a.open, "WinHttpOpen");
    bind(a.crack_url, "WinHttpCrackUrl");
    bind(a.connect, "WinHttpConnect");
    bind(a.open_request, "WinHttpOpenRequest");
    bind(a.set_option, "WinHttpSetOption");
    bind(a.query_option, "WinHttpQueryOption");
    bind(a.set_timeouts, "WinHttpSetTimeouts");
    bind(a.send_request, "WinHttpSendRequest");
    bind(a.receive_response, "WinHttpReceiveResponse");
    bind(a.query_headers, "WinHttpQueryHeaders");
    bind(a.read_data, "WinHttpReadData");
    bind(a.close_handle, "WinHttpCloseHandle");
    if (!complete) return Error("WinHTTP lacks a function the client needs");
    a.session = open_session(a, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
    if (a.session != nullptr) a.direct_session = open_session(a, WINHTTP_ACCESS_TYPE_NO_PROXY);
    if (a.session == nullptr || a.direct_session == nullptr) {
      return Error("WinHTTP session could not be opened (error " +
                   std::to_string(GetLastError()) + ")");
    }
    return a;
  }();
  return api;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// The crypt32 entry points the certificate checks call, resolved with the first https request.
struct Crypt32Api {
  decltype(&::CertFindExtension) find_extension;
  decltype(&::CryptDecodeObjectEx) decode_object;
  decltype(&::CertFreeCertificateContext) free_certificate;
  decltype(&::CertOpenStore) open_store;
  decltype(&::CertCloseStore) close_store;
  decltype(&::CertAddStoreToCollection) add_store_to_collection;
  decltype(&::CertAddEncodedCertificateToStore) add_encoded_certificate;
  decltype(&::CryptStringToBinaryA) string_to_binary;
  decltype(&::CertGetCertificateChain) get_chain;
  decltype(&::CertFreeCertificateChain) free_chain;
  decltype(&::CertFindCertificateInStore) find_certificate;
};

const Result<Crypt32Api>& crypt32_api() {
  static const Result<Crypt32Api> api = []() -> Result<Crypt32Api> {
    Result<void*> lib = load_system_library({"crypt32.dll"});
    if (!lib.ok()) return Error("crypt32 is not available", lib.error());
    Crypt32Api a{};
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          library_symbol(lib.value(), name));
      complete = complete && fn != nullptr;
    };
    bind(a.find_extension, "CertFindExtension");
    bind(a.decode_object, "CryptDecodeObjectEx");
    bind(a.free_certificate, "CertFreeCertificateContext");
    bind(a.open_store, "CertOpenStore");
    bind(a.close_store, "CertCloseStore");
    bind(a.add_store_to_collection, "CertAddStoreToCollection");
    bind(a.add_encoded_certificate, "CertAddEncodedCertificateToStore");
    bind(a.string_to_binary, "CryptStringToBinaryA");
    bind(a.get_chain, "CertGetCertificateChain");
    bind(a.free_chain, "CertFreeCertificateChain");
    bind(a.find_certificate, "CertFindCertificateInStore");
    if (!complete) return Error("crypt32 lacks a function the client needs");
    return a;
  }();
  return api;
}

// Whether `leaf` names any host in a DNS or IP subjectAltName. WinHTTP matches the host against
// those names when there are any and falls back to the common name when there are none;
// refusing a leaf without them leaves only the first.
bool names_a_host(const Crypt32Api& c, PCCERT_CONTEXT leaf) {
  const CERT_INFO& info = *leaf->pCertInfo;
  PCERT_EXTENSION ext =
      c.find_extension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!c.decode_object(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                       ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool named = false;
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const DWORD choice = names->rgAltEntry[i].dwAltNameChoice;
    named = named || choice == CERT_ALT_NAME_DNS_NAME || choice == CERT_ALT_NAME_IP_ADDRESS;
  }
  LocalFree(names);
  return named;
}

// A certificate store; closed when it goes out of scope.
class Store {
 public:
  Store(const Crypt32Api& c, HCERTSTORE store) : c_(c), store_(store) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    if (store_) c_.close_store(store_, 0);
  }
  HCERTSTORE get() const { return store_; }

 private:
  const Crypt32Api& c_;
  HCERTSTORE store_;
};

// The certificates of the PEM file at `path` in a memory store, or an Error.
Result<std::shared_ptr<Store>> load_anchors(const Crypt32Api& c, const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error("cannot read the trust anchors in " + path);
  std::string pem;
  char buf[16384];
  DWORD got = 0;
  while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) pem.append(buf, got);
  CloseHandle(file);

  auto store = std::make_shared<Store>(
      c, c.open_store(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (store->get() == nullptr) return Error("cannot create a certificate store");
  constexpr std::string_view END = "-----END CERTIFICATE-----";
  int count = 0;
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at)) {
    const std::size_t end = pem.find(END, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + END.size() - at);
    at = end;
    DWORD size = 0;
    if (!c.string_to_binary(block.data(), static_cast<DWORD>(block.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (c.string_to_binary(block.data(), static_cast<DWORD>(block.size()),
                           CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) &&
        c.add_encoded_certificate(store->get(), X509_ASN_ENCODING, der.data(), size,
                                  CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++count;
    }
  }
  if (count == 0) return Error("no certificate in the trust anchors in " + path);
  return store;
}

// Whether the chain from `leaf` ends in a root that the system trusts or that is one of
// `anchors`. WinHTTP has checked everything else about the certificate (the host name, dates,
// usage) with only an unknown root let through.
bool chains_to_trusted_root(const Crypt32Api& c, PCCERT_CONTEXT leaf, const Store& anchors) {
  Store both(c, c.open_store(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (both.get() == nullptr || !c.add_store_to_collection(both.get(), anchors.get(), 0, 0) ||
      !c.add_store_to_collection(both.get(), leaf->hCertStore, 0, 0)) {
    return false;
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!c.get_chain(nullptr, leaf, nullptr, both.get(), &para, 0, nullptr, &chain)) return false;
  bool trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
  if (!trusted && chain->TrustStatus.dwErrorStatus == CERT_TRUST_IS_UNTRUSTED_ROOT &&
      chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    PCCERT_CONTEXT root = simple.rgpElement[simple.cElement - 1]->pCertContext;
    PCCERT_CONTEXT anchor = c.find_certificate(anchors.get(), X509_ASN_ENCODING, 0,
                                               CERT_FIND_EXISTING, root, nullptr);
    trusted = anchor != nullptr;
    if (anchor) c.free_certificate(anchor);
  }
  c.free_chain(chain);
  return trusted;
}

// The most one read takes from WinHTTP: large enough that a 150 MiB build costs a few hundred
// reads and handler calls rather than thousands.
constexpr std::size_t HTTP_READ_BYTES = 512 * 1024;

bool is_redirect_status(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error winhttp_error(const char* step, DWORD code) {
  constexpr DWORD SOCKET_TIMEOUT = 10060;  // WSAETIMEDOUT, as a read past the budget reports it
  std::string what = code == ERROR_WINHTTP_TIMEOUT || code == SOCKET_TIMEOUT ? "timed out" : "failed";
  return Error(std::string("WinHTTP ") + step + " " + what + " (error " + std::to_string(code) +
               ")");
}

// Closes a WinHTTP handle when it goes out of scope.
class Handle {
 public:
  Handle(const WinHttpApi& api, HINTERNET h) : api_(api), h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) api_.close_handle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  const WinHttpApi& api_;
  HINTERNET h_;
};

// A response header as text, or nullopt when the response lacks it.
std::optional<std::wstring> query_text(const WinHttpApi& api, HINTERNET request, DWORD which) {
  DWORD bytes = 0;
  api.query_headers(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                    WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!api.query_headers(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                         WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

  std::optional<HttpFailure> get(std::string_view url, HttpResponseHandler& handler) override {
    const auto start = settings_.now();
    const Result<WinHttpApi>& loaded = winhttp_api();
    if (!loaded.ok()) return HttpFailure{HttpFailure::Stage::Request, loaded.error()};
    const WinHttpApi& api = loaded.value();
    std::shared_ptr<Store> anchors;
    if (!settings_.extra_ca_file.empty()) {
      const Result<Crypt32Api>& crypt32 = crypt32_api();
      if (!crypt32.ok()) return failure(HttpFailure::Stage::Request, crypt32.error());
      Result<std::shared_ptr<Store>> loaded_anchors =
          load_anchors(crypt32.value(), settings_.extra_ca_file);
      if (!loaded_anchors.ok()) {
        return failure(HttpFailure::Stage::Request, loaded_anchors.error());
      }
      anchors = loaded_anchors.value();
    }

    std::string current(url);
    for (int redirects = 0;; ++redirects) {
      std::optional<std::string> next;
      if (std::optional<HttpFailure> f = hop(api, anchors.get(), start, current, handler, next)) {
        return f;
      }
      if (!next) return std::nullopt;
      if (redirects == settings_.max_redirects) {
        return failure(HttpFailure::Stage::Request,
                       Error("more than " + std::to_string(settings_.max_redirects) +
                             " redirects"));
      }
      if (!handler.may_follow_redirect(*next)) {
        return failure(HttpFailure::Stage::Request, Error("redirect to " + *next + " refused"));
      }
      current = std::move(*next);
    }
  }

 private:
  static std::optional<HttpFailure> failure(HttpFailure::Stage stage, Error error) {
    return HttpFailure{stage, std::move(error)};
  }

  using TimePoint = std::chrono::steady_clock::time_point;

  // Milliseconds left of the budget of the request begun at `start`: 0 when there is no budget,
  // -1 when it is spent.
  int remaining_ms(TimePoint start) const {
    if (settings_.timeout.count() <= 0) return 0;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        settings_.now() - start);
    const auto left = (settings_.timeout - spent).count();
    return left <= 0 ? -1 : static_cast<int>(left);
  }

  // Bounds the next blocking call by what is left of the budget; false when nothing is left.
  bool arm_receive_timeout(const WinHttpApi& api, HINTERNET request, TimePoint start) const {
    const int left = remaining_ms(start);
    if (left < 0) return false;
    DWORD ms = static_cast<DWORD>(left);
    api.set_option(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    api.set_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
    return true;
  }

  // The checks of the server's certificate that WinHTTP does not make: a subjectAltName, and
  // with extra anchors (whose unknown root WinHTTP was told to let through) the root.
  static std::optional<HttpFailure> check_certificate(const WinHttpApi& api, HINTERNET request,
                                                      const Store* anchors) {
    const Result<Crypt32Api>& crypt32 = crypt32_api();
    if (!crypt32.ok()) return failure(HttpFailure::Stage::Request, crypt32.error());
    const Crypt32Api& c = crypt32.value();
    PCCERT_CONTEXT leaf = nullptr;
    DWORD size = sizeof leaf;
    if (!api.query_option(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) || !leaf) {
      return failure(HttpFailure::Stage::Request, winhttp_error("certificate", GetLastError()));
    }
    std::optional<HttpFailure> refused;
    if (!names_a_host(c, leaf)) {
      refused = failure(HttpFailure::Stage::Request,
                        Error("the server's certificate names no host in a subjectAltName"));
    } else if (anchors && !chains_to_trusted_root(c, leaf, *anchors)) {
      refused = failure(HttpFailure::Stage::Request,
                        Error("the server's certificate has no trusted root"));
    }
    c.free_certificate(leaf);
    return refused;
  }

  // One request and response. On a redirect, sets `next` to the resolved target and delivers
  // nothing; otherwise streams the response to the handler.
  std::optional<HttpFailure> hop(const WinHttpApi& api, const Store* anchors, TimePoint start,
                                 const std::string& url, HttpResponseHandler& handler,
                                 std::optional<std::string>& next) {
    using Stage = HttpFailure::Stage;
    const int budget = remaining_ms(start);
    if (budget < 0) return failure(Stage::Request, winhttp_error("request", ERROR_WINHTTP_TIMEOUT));

    std::wstring wide_url = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!api.crack_url(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
      return failure(Stage::Request, Error("malformed URL " + url));
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return failure(Stage::Request, Error("unsupported scheme in " + url));
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The fragment never goes on the wire.
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    extra = extra.substr(0, extra.find(L'#'));
    target += extra;
    if (target.empty()) target = L"/";

    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    Handle connection(api, api.connect(secure ? api.session : api.direct_session, host.c_str(),
                                       parts.nPort, 0));
    if (!connection) return failure(Stage::Request, winhttp_error("connect", GetLastError()));
    const DWORD flags = secure ? WINHTTP_FLAG_SECURE : 0;
    Handle request(api, api.open_request(connection.get(), L"GET", target.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         flags));
    if (!request) return failure(Stage::Request, winhttp_error("open", GetLastError()));
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!api.set_option(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
      return failure(Stage::Request, winhttp_error("redirect setting", GetLastError()));
    }
    api.set_timeouts(request.get(), budget, budget, budget, budget);
    // Armed before sending too: Wine's WinHTTP applies the response-head timeout only when it
    // was set before the request went out.
    arm_receive_timeout(api, request.get(), start);

    if (secure && anchors) {
      DWORD unknown_root = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!api.set_option(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &unknown_root,
                          sizeof unknown_root)) {
        return failure(Stage::Request, winhttp_error("security setting", GetLastError()));
      }
    }

    if (!api.send_request(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return failure(Stage::Request, winhttp_error("send", GetLastError()));
    }
    // The handshake is done; nothing of the response has been read yet.
    if (secure) {
      if (std::optional<HttpFailure> f = check_certificate(api, request.get(), anchors)) return f;
    }
    if (!arm_receive_timeout(api, request.get(), start)) {
      return failure(Stage::Request, winhttp_error("receive", ERROR_WINHTTP_TIMEOUT));
    }
    if (!api.receive_response(request.get(), nullptr)) {
      return failure(Stage::Request, winhttp_error("receive", GetLastError()));
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!api.query_headers(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
      return failure(Stage::Request, winhttp_error("status", GetLastError()));
    }
    // The head as received, judged by the same readers as on every platform. The request handle
    // is closed on return, so a redirect's body is never read.
    const std::optional<std::wstring> raw =
        query_text(api, request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF);
    if (!raw) return failure(Stage::Request, winhttp_error("headers", GetLastError()));
    const std::string head_text = narrow(*raw);
    const std::size_t status_line_end = head_text.find('\n');
    const std::string_view fields = status_line_end == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(head_text).substr(status_line_end + 1);
    if (is_redirect_status(status)) {
      const std::vector<std::string_view> location = header_field_values(fields, "Location");
      if (!location.empty() && !location.front().empty()) {
        next = resolve_url_reference(url, location.front());
        return std::nullopt;
      }
    }
    Result<std::optional<std::uint64_t>> length = read_declared_length(fields);
    if (!length.ok()) return failure(Stage::Request, length.error());

    HttpResponseHead head;
    head.status = static_cast<int>(status);
    head.content_length = length.value();
    // Handler calls, with what they throw turned into a failure as on every platform.
    const auto call = [](auto&& deliver) -> std::optional<HttpFailure> {
      try {
        if (Result<void> r = deliver(); !r.ok()) return failure(Stage::Handler, r.error());
        return std::nullopt;
      } catch (...) {
        return failure(Stage::Body, describe_exception(std::current_exception()));
      }
    };
    if (std::optional<HttpFailure> f = call([&] { return handler.on_head(head); })) return f;

    std::vector<std::uint8_t> buffer(HTTP_READ_BYTES);
    std::uint64_t delivered = 0;
    for (;;) {
      if (!arm_receive_timeout(api, request.get(), start)) {
        return failure(Stage::Body, winhttp_error("read", ERROR_WINHTTP_TIMEOUT));
      }
      DWORD got = 0;
      if (!api.read_data(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        return failure(Stage::Body, winhttp_error("read", GetLastError()));
      }
      if (got == 0) {
        // A connection that closes early can look like the end of the body here.
        if (head.content_length && delivered < *head.content_length) {
          return failure(Stage::Body, Error("the body ended after " + std::to_string(delivered) +
                                             " of " + std::to_string(*head.content_length) +
                                             " declared bytes"));
        }
        return std::nullopt;
      }
      delivered += got;
      const std::span<const std::uint8_t> chunk(buffer.data(), got);
      if (std::optional<HttpFailure> f = call([&] { return handler.on_body(chunk); })) return f;
    }
  }

  const HttpClientSettings settings_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(const HttpClientSettings& settings) {
  return std::make_unique<WinHttpClient>(settings);
}

}  // namespace qv
