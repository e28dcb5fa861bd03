#ifndef QV_BASE_UTF8_H_
#define QV_BASE_UTF8_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogate code points,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// Decodes the code point that starts at text[pos] and advances pos past it. Precondition: text is
// valid UTF-8 and pos < text.size() is at the start of a sequence.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

// True for the code points of Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing White_Space code points. Any bytes are accepted: bytes
// that are not well-formed UTF-8 count as ordinary characters, never as white space.
std::string_view trim_unicode_white_space(std::string_view text);

// `text` with every control character (U+0000 to U+001F, U+007F to U+009F) written as a visible
// escape: \0, \t, \n and \r, the others as \u{1b} (lowercase hexadecimal, no leading zeros).
// Everything else stays as it is, bytes that are not well-formed UTF-8 included. For messages
// that quote a text received from outside, so that it cannot forge lines or terminal controls.
std::string escape_control_characters(std::string_view text);

}  // namespace qv

#endif  // QV_BASE_UTF8_H_
