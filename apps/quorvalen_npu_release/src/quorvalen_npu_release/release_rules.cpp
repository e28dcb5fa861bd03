#include "quorvalen_npu_release/release_rules.h"

#include <cstdint>
#include <optional>

#include "base/ascii_text.h"
#include "base/utf8.h"
#include "updater/version_policy.h"

namespace qv {
namespace {

// The characters of RFC 3986 (section 2): unreserved, reserved, and '%' of a percent-encoding.
bool is_url_character(char c) {
  constexpr std::string_view OTHERS = "-._~:/?#[]@!$&'()*+,;=%";
  return is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') ||
         OTHERS.find(c) != std::string_view::npos;
}

// An IPv4 address in dotted-decimal form (RFC 3986 IPv4address): four numbers from 0 to 255
// without leading zeros.
bool is_ipv4_address(std::string_view text) {
  std::size_t numbers = 0;
  for (std::size_t start = 0; start != std::string_view::npos; ++numbers) {
    const std::size_t end = text.find('.', start);
    const std::string_view piece = text.substr(start, end - start);
    if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0')) return false;
    for (char c : piece) {
      if (!is_ascii_digit(c)) return false;
    }
    if (read_decimal_u64(piece).value > 255) return false;
    start = end == std::string_view::npos ? end : end + 1;
  }
  return numbers == 4;
}

// An IPv6 address (RFC 4291 section 2.2, RFC 3986 IPv6address): eight groups of one to four
// hexadecimal digits separated by ':', at most one "::" standing for one or more groups of
// zeros, and the last two groups optionally written as an IPv4 address.
bool is_ipv6_address(std::string_view text) {
  std::size_t groups = 0;
  bool compressed = false;
  std::size_t pos = 0;
  if (text.starts_with("::")) {
    compressed = true;
    pos = 2;
  } else if (text.starts_with(':')) {
    return false;
  }
  while (pos < text.size()) {
    const std::size_t end = text.find(':', pos);
    const std::string_view piece = text.substr(pos, end - pos);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      if (!is_ipv4_address(piece)) return false;
      groups += 2;
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
      if (!is_ascii_hex_digit(c)) return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    pos = end + 1;
    if (pos == text.size()) return false;  // a single ':' at the end
    if (text[pos] == ':') {
      if (compressed) return false;
      compressed = true;
      ++pos;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

// A registered name as DNS writes one (RFC 1123 section 2.1): labels of 1 to 63 letters, digits
// and '-', not beginning or ending with '-', separated by single dots (one final dot allowed),
// at most 253 characters. A name whose last label is a number would be read as an IPv4 address
// by URL parsers (WHATWG), so it must be one.
bool is_host_name(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  for (std::size_t start = 0; start != std::string_view::npos;) {
    const std::size_t end = text.find('.', start);
    last = text.substr(start, end - start);
    if (last.empty() || last.size() > 63 || last.front() == '-' || last.back() == '-') {
      return false;
    }
    for (char c : last) {
      if (!is_ascii_digit(c) && !(ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') && c != '-') {
        return false;
      }
    }
    start = end == std::string_view::npos ? end : end + 1;
  }
  bool numeric = true;
  for (char c : last) numeric = numeric && is_ascii_digit(c);
  return !numeric || is_ipv4_address(text);
}

}  // namespace

std::string visible_text(std::string_view text) {
  std::string shown;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(text, pos);
    if (c < 0x80) {
      shown += escape_control_characters(text.substr(start, 1));
      continue;
    }
    constexpr char HEX[] = "0123456789abcdef";
    std::string digits;
    for (char32_t v = c; v != 0; v >>= 4) digits.insert(digits.begin(), HEX[v & 15]);
    shown += "\\u{" + digits + "}";
  }
  return shown;
}

Result<void> check_build_version(std::string_view option, std::string_view text) {
  if (is_build_version(text)) return {};
  return Error(std::string(option) + " '" + visible_text(text) +
               "' is not a version that a build can carry: MAJOR.MINOR.PATCH, three decimal "
               "numbers from 0 to 65535 without leading zeros (the form of QV_VERSION)");
}

Result<void> check_publishable_url(std::string_view url) {
  auto refuse = [&](const std::string& reason) {
    return Error("--url '" + visible_text(url) + "' is not a URL to publish: " + reason);
  };
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return refuse("it holds a space or a control character");
    if (!is_url_character(c)) {
      std::size_t end = i;
      decode_utf8_at(url, end);
      return refuse("it holds '" + visible_text(url.substr(i, end - i)) +
                    "', which a URL carries only percent-encoded");
    }
    if (c == '%' && (url.size() - i < 3 || !is_ascii_hex_digit(url[i + 1]) ||
                     !is_ascii_hex_digit(url[i + 2]))) {
      return refuse("a '%' that two hexadecimal digits do not follow");
    }
  }
  // A fragment runs to the end and cannot hold '#' itself (RFC 3986 section 3.5): a second one
  // is read differently by different parsers.
  if (const std::size_t hash = url.find('#');
      hash != std::string_view::npos && url.find('#', hash + 1) != std::string_view::npos) {
    return refuse("it holds more than one '#'");
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return refuse("it is not an absolute URL with an authority (scheme://host/...)");
  }
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return refuse(
        "it carries user information before '@', which the offer would show to every "
        "installed copy");
  }
  if (rest.substr(authority.size()).find_first_of("[]") != std::string_view::npos) {
    return refuse("it holds '[' or ']' outside its host");
  }
  // An IP literal is bracketed ("[::1]"); a port follows the host after a colon.
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("its host has no closing ']'");
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return refuse("text follows its host's ']'");
    if (!after.empty()) port = after.substr(1);
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) {
      return refuse("its host holds '[' or ']' outside an IP literal");
    }
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return refuse("it has no host");
  // What the host is must show in its text: a percent-escape there decodes to anything, a
  // separator or a NUL included ("example.com%00.evil"), and resolvers differ on it.
  if (host.find('%') != std::string_view::npos) {
    return refuse("its host holds a percent-escape, which hides what the host is");
  }
  if (host.starts_with('[')) {
    if (!is_ipv6_address(host.substr(1, host.size() - 2))) {
      return refuse("its host '" + std::string(host) + "' is not a well-formed IPv6 address");
    }
  } else if (!is_host_name(host)) {
    return refuse("its host '" + std::string(host) +
                  "' is neither a host name (letters, digits and '-' in labels between dots) nor "
                  "an IPv4 address");
  }
  if (port) {
    bool digits = !port->empty() && port->size() <= 5;
    for (char c : *port) digits = digits && is_ascii_digit(c);
    const std::uint64_t number = digits ? read_decimal_u64(*port).value : 0;
    if (number == 0 || number > 65535) {
      return refuse("its port '" + std::string(*port) + "' is not a number from 1 to 65535");
    }
  }
  return {};
}

}  // namespace qv
