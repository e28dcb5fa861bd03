#include "base/hex.h"

namespace qv {

namespace {

// A character as a fault description shows it: printable ASCII in quotes, anything else (a
// control character or one byte of a multi-byte UTF-8 sequence) as its byte value.
std::string describe_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  return std::string("byte 0x") + HEX_DIGITS_LOWER[byte >> 4] + HEX_DIGITS_LOWER[byte & 15];
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Error("Odd number of digits");
  std::vector<std::uint8_t> bytes(text.size() / 2);
  const std::size_t at = decode_hex_into(text, bytes);
  if (at != std::string_view::npos) {
    return Error("Invalid character " + describe_character(text[at]) + " at position " +
                 std::to_string(at));
  }
  return bytes;
}

std::string encode_hex_lower(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += HEX_DIGITS_LOWER[b >> 4];
    text += HEX_DIGITS_LOWER[b & 15];
  }
  return text;
}

}  // namespace qv
