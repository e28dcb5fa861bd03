#ifndef QV_PLATFORM_HTTP_TEXT_H_
#define QV_PLATFORM_HTTP_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

// The text of HTTP messages and URLs, as the HTTP client judges it: reason phrases, the fields
// of a response head and its declared length, and URL references. Pure functions of their
// arguments, the same on every platform; none makes an operating-system call.

// The standard reason phrase of an HTTP status code (the IANA registry, e.g. "Not Found" for
// 404), or empty when the code has none.
std::string_view http_reason_phrase(int status);

// `reference` (a Location value) resolved against the absolute URL `base` as RFC 3986 section 5.2
// prescribes; the result has no fragment unless `reference` carries one.
std::string resolve_url_reference(std::string_view base, std::string_view reference);

// An absolute http or https URL as the HTTP client connects by it: the one reading of a URL that
// every platform's client uses, so that where the bytes go is what the URL policy judged. The
// authority ends at the first '/', '?' or '#' (RFC 3986 section 3.2); userinfo before an '@' in
// it is dropped (credentials are never sent); the fragment never goes on the wire.
struct HttpUrl {
  bool secure = false;     // https
  std::string host;        // as written, an IPv6 address with its brackets
  std::uint16_t port = 0;  // as written, or 80 (http) and 443 (https)
  std::string target;      // the path ("/" when empty), then "?" and the query when there is one
};

// `url` read as an HttpUrl, or an Error for anything else: a scheme other than http or https
// (ASCII letter case ignored), no authority, a host that is empty or not plain ASCII letters,
// digits, '-', '.', '_' and '~' (or a bracketed IPv6 address), a port that is not 1 to 65535,
// or a byte outside printable ASCII anywhere in the text.
Result<HttpUrl> parse_http_url(std::string_view url);

// The values of every field called `name` (ASCII letter case ignored) among `fields`, the field
// lines of one response head (after its status line, each ending in LF or CRLF; a last line
// without one counts too), in order, with the spaces and tabs around each value removed.
std::vector<std::string_view> header_field_values(std::string_view fields, std::string_view name);

// The length of the body that the field lines of a response head declare (RFC 9112 section 6.3):
// nullopt when no Content-Length is given or the Transfer-Encoding is exactly "chunked"; an Error
// for any other Transfer-Encoding (a coding such as gzip would hand the caller other bytes than
// the build, and one platform's library decodes it while another's does not); the value of
// the Content-Length fields when all of them (each a comma-separated list) name one number of
// decimal digits; an Error when one is not such a number or two disagree (a malformed response,
// never resolved by picking one). A number beyond 64 bits reads as UINT64_MAX.
Result<std::optional<std::uint64_t>> read_declared_length(std::string_view fields);

// The most bytes that the heads of one response (interim ones included, each line with its end)
// may take, and the most one line of them may take: below libcurl's own limits (300 KiB and
// 100 KiB), so that the same head is refused alike on every platform and by these checks.
inline constexpr std::size_t MAX_RESPONSE_HEAD_BYTES = std::size_t{256} * 1024;
inline constexpr std::size_t MAX_RESPONSE_HEAD_LINE_BYTES = std::size_t{64} * 1024;

// Fails when `line` (one line of a head, its end included) or `head_bytes` (the bytes of the
// response's heads so far, that line included) is over those limits.
Result<void> check_response_head_line(std::string_view line, std::size_t head_bytes);

// Fails unless `line` (the first line of a head, its end included) is an HTTP/1.x status line:
// "HTTP/1.", a digit, a space and a three-digit status, then a space or the line's end. A
// library may take other text for one (Wine's WinHTTP takes any protocol name); the policy
// refuses it alike on every platform.
Result<void> check_response_status_line(std::string_view line);

}  // namespace qv

#endif  // QV_PLATFORM_HTTP_TEXT_H_
