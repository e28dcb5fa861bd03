#include "base/utf8.h"

#include "base/hex.h"

namespace qv {

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

char32_t decode_utf8_at(std::string_view text, std::size_t& pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  pos += len;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  // The code points in rows, as the Unicode table lists them.
  // clang-format off
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
  // clang-format on
}

namespace {

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when the bytes there are not one.
std::size_t well_formed_length_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (pos + len > text.size() || !is_valid_utf8(text.substr(pos, len))) return 0;
  return len;
}

// True when a White_Space code point starts at text[pos]; `len` becomes the length of what starts
// there, a malformed byte counting as one ordinary character.
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& len) {
  len = well_formed_length_at(text, pos);
  if (len == 0) {
    len = 1;
    return false;
  }
  std::size_t next = pos;
  return is_unicode_white_space(decode_utf8_at(text, next));
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < text.size() && white_space_at(text, begin, len)) begin += len;
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size(); pos += len) {
    if (!white_space_at(text, pos, len)) end = pos + len;
  }
  return text.substr(begin, end - begin);
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code;
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[++i]);  // U+0080 to U+009F, two bytes
    } else {
      out += text[i];
      continue;
    }
    switch (code) {
      case 0x00: out += "\\0"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u{";
        if (code >= 0x10) out += HEX_DIGITS_LOWER[code >> 4];
        out += HEX_DIGITS_LOWER[code & 0xF];
        out += '}';
    }
  }
  return out;
}

}  // namespace qv
