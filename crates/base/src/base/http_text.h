#ifndef QV_BASE_HTTP_TEXT_H_
#define QV_BASE_HTTP_TEXT_H_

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

// The values of every field called `name` (ASCII letter case ignored) among `fields`, the field
// lines of one response head (after its status line, each ending in LF or CRLF; a last line
// without one counts too), in order, with the spaces and tabs around each value removed.
std::vector<std::string_view> header_field_values(std::string_view fields, std::string_view name);

// The length of the body that the field lines of a response head declare (RFC 9112 section 6.3):
// nullopt when no Content-Length is given or a Transfer-Encoding frames the body; the value of
// the Content-Length fields when all of them (each a comma-separated list) name one number of
// decimal digits; an Error when one is not such a number or two disagree (a malformed response,
// never resolved by picking one). A number beyond 64 bits reads as UINT64_MAX.
Result<std::optional<std::uint64_t>> read_declared_length(std::string_view fields);

}  // namespace qv

#endif  // QV_BASE_HTTP_TEXT_H_
