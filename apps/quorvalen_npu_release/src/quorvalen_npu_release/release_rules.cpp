#include "quorvalen_npu_release/release_rules.h"

#include <cstdint>
#include <optional>

#include "base/ascii_text.h"
#include "base/utf8.h"
#include "updater/version_policy.h"

namespace qv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
}

// The characters of RFC 3986 (section 2): unreserved, reserved, and '%' of a percent-encoding.
bool is_url_character(char c) {
  constexpr std::string_view OTHERS = "-._~:/?#[]@!$&'()*+,;=%";
  return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') ||
         OTHERS.find(c) != std::string_view::npos;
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
    if (c == '%' &&
        (url.size() - i < 3 || !is_hex_digit(url[i + 1]) || !is_hex_digit(url[i + 2]))) {
      return refuse("a '%' that two hexadecimal digits do not follow");
    }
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
  if (port) {
    bool digits = !port->empty() && port->size() <= 5;
    for (char c : *port) digits = digits && is_digit(c);
    const std::uint64_t number = digits ? read_decimal_u64(*port).value : 0;
    if (number == 0 || number > 65535) {
      return refuse("its port '" + std::string(*port) + "' is not a number from 1 to 65535");
    }
  }
  return {};
}

}  // namespace qv
