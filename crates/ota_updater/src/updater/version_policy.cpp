#include "version_policy.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "utf8.h"

namespace qv {
namespace {

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when the bytes there are not one.
std::size_t sequence_length_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (pos + len > text.size() || !is_valid_utf8(text.substr(pos, len))) return 0;
  return len;
}

// True when a White_Space code point starts at text[pos]; sets `len` to the length of what starts
// there (a malformed byte counts as one ordinary character, so any byte string is accepted).
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& len) {
  len = sequence_length_at(text, pos);
  if (len == 0) {
    len = 1;
    return false;
  }
  std::size_t next = pos;
  return is_unicode_white_space(decode_utf8_at(text, next));
}

// `text` without leading and trailing White_Space. Unlike trim_unicode_white_space this takes any
// bytes: versions can come from callers other than the JSON reader, which alone guarantees UTF-8.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < text.size() && white_space_at(text, begin, len)) begin += len;
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size(); pos += len) {
    if (!white_space_at(text, pos, len)) end = pos + len;
  }
  return text.substr(begin, end - begin);
}

// An optional single '+' then one or more ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The numbers of a version text; pieces that do not read are dropped, so later ones move up.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (const auto n = parse_piece(text.substr(0, dot))) numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

}  // namespace

bool is_newer_version(std::string_view offered, std::string_view running) {
  const std::vector<std::uint64_t> a = version_numbers(offered);
  const std::vector<std::uint64_t> b = version_numbers(running);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace qv
