#include "platform/http_text.h"

#include <algorithm>

#include "base/ascii_text.h"
#include "base/utf8.h"

namespace qv {

std::string_view http_reason_phrase(int status) {
  // The IANA HTTP Status Code Registry; codes it marks "(Unused)" (306, 418) have no phrase.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace {

// The five components of a URI reference (RFC 3986 appendix B); a component that is absent is
// nullopt, which differs from present and empty.
struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

UriParts split_uri(std::string_view s) {
  UriParts p;
  const std::size_t colon = s.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
    p.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const std::size_t end = s.find_first_of("/?#");
    p.authority = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  const std::size_t path_end = s.find_first_of("?#");
  p.path = s.substr(0, path_end);
  s.remove_prefix(path_end == std::string_view::npos ? s.size() : path_end);
  if (s.starts_with('?')) {
    const std::size_t end = s.find('#');
    p.query = s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  if (s.starts_with('#')) p.fragment = s.substr(1);
  return p;
}

// RFC 3986 section 5.2.4, one branch per case of its step 2, in its order.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {  // NOLINT(bugprone-branch-clone): the RFC's case B
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', in.starts_with('/') ? 1 : 0);
      out += in.substr(0, next);
      in.remove_prefix(next == std::string_view::npos ? in.size() : next);
    }
  }
  return out;
}

}  // namespace

std::string resolve_url_reference(std::string_view base, std::string_view reference) {
  const UriParts b = split_uri(base);
  const UriParts r = split_uri(reference);
  std::optional<std::string_view> scheme = b.scheme, authority = b.authority, query = r.query;
  std::string path;
  if (r.scheme) {
    scheme = r.scheme;
    authority = r.authority;
    path = remove_dot_segments(r.path);
  } else if (r.authority) {
    authority = r.authority;
    path = remove_dot_segments(r.path);
  } else if (r.path.empty()) {
    path = b.path;
    if (!r.query) query = b.query;
  } else if (r.path.starts_with('/')) {
    path = remove_dot_segments(r.path);
  } else {
    std::string merged;
    if (b.authority && b.path.empty()) {
      merged = "/";
    } else {
      const std::size_t slash = b.path.rfind('/');
      if (slash != std::string_view::npos) merged = b.path.substr(0, slash + 1);
    }
    merged += r.path;
    path = remove_dot_segments(merged);
  }

  std::string out;
  if (scheme) out.append(*scheme).append(":");
  if (authority) out.append("//").append(*authority);
  out += path;
  if (query) out.append("?").append(*query);
  if (r.fragment) out.append("#").append(*r.fragment);
  return out;
}

namespace {

bool is_field_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_field_space(std::string_view s) {
  while (!s.empty() && is_field_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_field_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> header_field_values(std::string_view fields, std::string_view name) {
  std::vector<std::string_view> values;
  while (!fields.empty()) {
    const std::size_t end = fields.find('\n');
    std::string_view line = fields.substr(0, end);
    fields.remove_prefix(end == std::string_view::npos ? fields.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The name runs up to the colon, with no white space before it (RFC 9112 section 5.1).
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !equal_ignoring_ascii_case(line.substr(0, colon), name)) {
      continue;
    }
    values.push_back(trim_field_space(line.substr(colon + 1)));
  }
  return values;
}

Result<std::optional<std::uint64_t>> read_declared_length(std::string_view fields) {
  const std::vector<std::string_view> codings = header_field_values(fields, "Transfer-Encoding");
  if (!codings.empty()) {
    if (codings.size() != 1 || !equal_ignoring_ascii_case(codings.front(), "chunked")) {
      std::string shown;
      for (std::string_view c : codings) shown.append(shown.empty() ? "" : ", ").append(c);
      return Error("a Transfer-Encoding other than chunked: " + escape_control_characters(shown));
    }
    return std::optional<std::uint64_t>();
  }
  // The digits of the first number, without leading zeros, so that numbers of any size compare.
  std::optional<std::string_view> first;
  for (std::string_view value : header_field_values(fields, "Content-Length")) {
    // A list ("42, 42") is what a proxy makes of repeated fields; its members must agree too.
    for (;;) {
      const std::size_t comma = value.find(',');
      std::string_view digits = trim_field_space(value.substr(0, comma));
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return Error("a Content-Length that is not a number");
      }
      digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
      if (first && *first != digits) return Error("Content-Length fields that disagree");
      first = digits;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!first) return std::optional<std::uint64_t>();
  // Only digits are left, so the one fault the reader can meet is a value beyond 64 bits.
  const DecimalReading n = read_decimal_u64(*first);
  return std::optional<std::uint64_t>(n.fault == DecimalFault::TooLarge ? UINT64_MAX : n.value);
}

Result<void> check_response_head_line(std::string_view line, std::size_t head_bytes) {
  if (line.size() > MAX_RESPONSE_HEAD_LINE_BYTES) {
    return Error("a response head line of more than " +
                 std::to_string(MAX_RESPONSE_HEAD_LINE_BYTES) + " bytes");
  }
  if (head_bytes > MAX_RESPONSE_HEAD_BYTES) {
    return Error("a response head of more than " + std::to_string(MAX_RESPONSE_HEAD_BYTES) +
                 " bytes");
  }
  return {};
}

Result<void> check_response_status_line(std::string_view line) {
  auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  constexpr std::string_view PREFIX = "HTTP/1.";
  const std::size_t p = PREFIX.size();
  const bool ok =
      line.starts_with(PREFIX) && digit(p) && p + 1 < line.size() && line[p + 1] == ' ' &&
      digit(p + 2) && digit(p + 3) && digit(p + 4) &&
      (p + 5 == line.size() || line[p + 5] == ' ' || line[p + 5] == '\r' || line[p + 5] == '\n');
  if (!ok) return Error("a response status line that is not HTTP/1.x");
  return {};
}

namespace {

bool is_host_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_ipv6_literal_char(char c) { return is_ascii_hex_digit(c) || c == ':' || c == '.'; }

}  // namespace

Result<HttpUrl> parse_http_url(std::string_view url) {
  const auto malformed = [&](const char* why) {
    return Error("malformed URL " + escape_control_characters(url) + ": " + why);
  };
  for (char c : url) {
    if (c <= ' ' || c > '~') return malformed("a byte outside printable ASCII");
  }
  const UriParts parts = split_uri(url);
  HttpUrl out;
  if (!parts.scheme || !(equal_ignoring_ascii_case(*parts.scheme, "http") ||
                         equal_ignoring_ascii_case(*parts.scheme, "https"))) {
    return malformed("not an http or https URL");
  }
  out.secure = parts.scheme->size() == 5;
  if (!parts.authority) return malformed("no authority");
  std::string_view authority = *parts.authority;
  authority.remove_prefix(authority.rfind('@') + 1);  // npos + 1 == 0: no userinfo
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1 ||
        !std::all_of(authority.begin() + 1, authority.begin() + close, is_ipv6_literal_char)) {
      return malformed("a bad IPv6 address");
    }
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return malformed("text after the IPv6 address");
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) {
      return malformed("a bad host");
    }
  }
  out.host = std::string(host);
  out.port = out.secure ? 443 : 80;
  if (!port.empty()) {
    const DecimalReading n = read_decimal_u64(port);
    if (port.find_first_not_of("0123456789") != std::string_view::npos ||
        n.fault != DecimalFault::None || n.value == 0 || n.value > 65535) {
      return malformed("a bad port");
    }
    out.port = static_cast<std::uint16_t>(n.value);
  }
  out.target = parts.path.empty() ? "/" : std::string(parts.path);
  if (parts.query) out.target.append("?").append(*parts.query);
  return out;
}

}  // namespace qv
