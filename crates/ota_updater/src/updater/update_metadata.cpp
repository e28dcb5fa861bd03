#include "updater/update_metadata.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ascii_text.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace qv {
namespace {

using json = nlohmann::json;

// Deepest nesting of arrays and objects accepted anywhere in an offer, the record itself being
// level 1. Skipped members may hold nested values; this bounds the reader's work on them.
constexpr int MAX_NESTING = 128;

constexpr const char* STRUCT_NAME = "struct UpdateMetadata";
constexpr std::size_t REQUIRED_ELEMENTS = 3;
constexpr std::size_t MAX_ELEMENTS = 5;

// The record's members in declaration order; the order is also the array form's.
enum class Field { VersionAvailable, DownloadUrl, Sha256, SignatureHex, Mandatory, Count };
constexpr const char* FIELD_NAMES[] = {"version_available", "download_url", "sha256",
                                       "signature_hex", "mandatory"};

std::string json_quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\u00";
      out += HEX_DIGITS_LOWER[u >> 4];
      out += HEX_DIGITS_LOWER[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The number tokens of a JSON text that the parser would refuse as beyond double range
// ("1e99999", or an integer of some 400 digits), so that a member that is skipped can hold one.
// The parser stops at such a number wherever it stands; `text` has each replaced by a "0" padded
// with spaces to the same length, and `overflowing` holds the original token of each, keyed by
// the token's ordinal among all number tokens of the text (the order in which the parser
// reports numbers). Only where the text reads as JSON do these tokens matter: the scan follows
// the grammar outside strings and changes nothing a parser would take differently. A "0" could
// join what stands before it ("1-1E400" would read as "10"), so the scan ends, replacing nothing
// more, at the first number that something other than a delimiter follows, or at a "-" that
// starts none: the text is no JSON from there on, and the parser refuses it there or earlier.
struct NumberOverflows {
  std::string text;
  std::map<std::size_t, std::string> overflowing;
};

// Length of the JSON number that starts at text[i] (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
// or 0 when none does.
std::size_t json_number_length(std::string_view text, std::size_t i) {
  const std::size_t start = i;
  auto digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  auto digits = [&] {
    const std::size_t from = i;
    while (digit(i)) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < text.size() && text[i] == '.') {
    const std::size_t point = i++;
    if (!digits()) return point - start;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    const std::size_t e = i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return e - start;
  }
  return i - start;
}

// Whether c, right after a number, would have been part of it in a valid text.
bool continues_number(char c) {
  return is_ascii_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::optional<NumberOverflows> find_number_overflows(std::string_view text) {
  std::optional<NumberOverflows> found;
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {  // a string: skipped to its closing quote
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const std::size_t length = json_number_length(text, i);
    if (length == 0 || (i + length < text.size() && continues_number(text[i + length]))) break;
    // The parser converts with strtod, after trying integers that fit 64 bits.
    const std::string token(text.substr(i, length));
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
      if (!found) found = NumberOverflows{std::string(text), {}};
      found->text.replace(i, length, "0" + std::string(length - 1, ' '));
      found->overflowing.emplace(ordinal, token);
    }
    ++ordinal;
    i += length;
  }
  return found;
}

// Receives the parser's events and builds the record, stopping at the first fault.
//
// The record is an object or an array at level 1; values of typed members are scalars, so any
// array or object below level 1 is inside a skipped member and only its depth is tracked. Every
// handler returns false to stop the parse once `error_` is set. The parser itself is iterative,
// so nothing here or in it recurses on the input's nesting.
class OfferReader {
 public:
  // `overflowing`, when set, names the number tokens that the text given to the parser has
  // replaced; it must outlive the parse.
  explicit OfferReader(const std::map<std::size_t, std::string>* overflowing)
      : overflowing_(overflowing) {}

  // The outcome after a parse that returned `parsed`.
  Result<std::optional<UpdateMetadata>> outcome(bool parsed) {
    if (error_) return Error(*error_);
    if (!parsed || !done_) return Error("malformed update offer");
    if (!present_) return std::optional<UpdateMetadata>();
    return std::optional<UpdateMetadata>(std::move(record_));
  }

  // nlohmann's SAX interface.
  bool null() { return scalar(Scalar{Scalar::Null, "null"}); }
  bool boolean(bool value) {
    return scalar(Scalar{Scalar::Boolean, value ? "boolean `true`" : "boolean `false`", "", value});
  }
  bool number_integer(json::number_integer_t value) {
    return number("integer `" + std::to_string(value) + "`");
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return number("integer `" + std::to_string(value) + "`");
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    return number("floating point `" + text + "`");
  }
  bool string(json::string_t& value) {
    return scalar(Scalar{Scalar::String, "string " + json_quoted(value), std::move(value)});
  }
  bool binary(json::binary_t&) { return fail("invalid type: byte array"); }  // not produced by JSON
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ != 1) return true;  // a key inside a skipped member
    pending_ = Field::Count;       // unknown name: its value is skipped
    for (int f = 0; f < static_cast<int>(Field::Count); ++f) {
      if (name != FIELD_NAMES[f]) continue;
      if (seen_[f]) return fail(std::string("duplicate field `") + FIELD_NAMES[f] + "`");
      seen_[f] = true;
      pending_ = static_cast<Field>(f);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    return fail(describe_parse_error(e.what()));
  }

 private:
  struct Scalar {
    enum Kind { Null, Boolean, String, Other, Overflow } kind;
    std::string description;  // as shown in a type error
    std::string text = {};
    bool flag = false;
  };

  // A number token: one of the overflowing ones replaced in the text (see NumberOverflows), or
  // an ordinary number with its description.
  bool number(std::string description) {
    const std::size_t ordinal = numbers_++;
    if (overflowing_) {
      const auto it = overflowing_->find(ordinal);
      if (it != overflowing_->end()) {
        return scalar(Scalar{Scalar::Overflow, "number overflow parsing '" + it->second + "'"});
      }
    }
    return scalar(Scalar{Scalar::Other, std::move(description)});
  }

  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  static std::string expected(Field field) {
    return field == Field::Mandatory ? "a boolean" : "a string";
  }

  // The parser's message without its "[json.exception...] " tag. The token it quotes is cut from
  // the input and may end inside a multi-byte character, so it is dropped when it would make the
  // message invalid UTF-8.
  static std::string describe_parse_error(std::string message) {
    if (!message.empty() && message.front() == '[') {
      const std::size_t close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    if (!is_valid_utf8(message)) {
      const std::size_t last_read = message.find("; last read:");
      message.erase(last_read == std::string::npos ? 0 : last_read);
      if (message.empty()) message = "malformed JSON";
    }
    return message;
  }

  // The field that the value at level 1 goes to; Count for a skipped member.
  std::optional<Field> slot_for_next_value() {
    if (!in_array_) return pending_;
    ++elements_;
    if (elements_ > MAX_ELEMENTS) {
      fail("invalid length: more than 5 elements, expected " + std::string(STRUCT_NAME) +
           " with 5 elements");
      return std::nullopt;
    }
    return static_cast<Field>(elements_ - 1);
  }

  bool open(bool array) {
    if (++depth_ > MAX_NESTING) {
      return fail("nesting deeper than " + std::to_string(MAX_NESTING) + " levels");
    }
    if (depth_ == 1) {  // the record itself
      in_array_ = array;
      present_ = true;
      return true;
    }
    if (depth_ > 2) return true;  // inside a skipped member
    const std::optional<Field> slot = slot_for_next_value();
    if (!slot) return false;
    if (*slot == Field::Count) return true;
    return fail(std::string("invalid type: ") + (array ? "sequence" : "map") + ", expected " +
                expected(*slot));
  }

  bool close() {
    if (--depth_ > 0) return true;
    if (in_array_) {
      if (elements_ < REQUIRED_ELEMENTS) {
        return fail("invalid length " + std::to_string(elements_) + ", expected " + STRUCT_NAME +
                    " with 5 elements");
      }
    } else {
      for (int f = 0; f <= static_cast<int>(Field::Sha256); ++f) {
        if (!seen_[f]) return fail(std::string("missing field `") + FIELD_NAMES[f] + "`");
      }
    }
    done_ = true;
    return true;
  }

  bool scalar(Scalar value) {
    // A number beyond double range fails the reading where its value is looked at, as the
    // parser would there, with the parser's own message; a skipped member may hold one.
    const bool looked_at = depth_ <= 1 && (depth_ == 0 || in_array_ || pending_ != Field::Count);
    if (value.kind == Scalar::Overflow && looked_at) return fail(std::move(value.description));
    if (depth_ == 0) {
      if (value.kind != Scalar::Null) {
        return fail("invalid type: " + value.description + ", expected " + STRUCT_NAME);
      }
      done_ = true;  // no record
      return true;
    }
    if (depth_ > 1) return true;  // inside a skipped member
    const std::optional<Field> slot = slot_for_next_value();
    if (!slot) return false;
    switch (*slot) {
      case Field::VersionAvailable:
      case Field::DownloadUrl:
      case Field::Sha256:
      case Field::SignatureHex: {
        if (value.kind == Scalar::Null && *slot == Field::SignatureHex) {
          record_.signature_hex.reset();
          return true;
        }
        if (value.kind != Scalar::String) break;
        if (*slot == Field::SignatureHex) {
          record_.signature_hex = std::move(value.text);
        } else {
          text_member(*slot) = std::move(value.text);
        }
        return true;
      }
      case Field::Mandatory:
        if (value.kind != Scalar::Boolean) break;
        record_.mandatory = value.flag;
        return true;
      case Field::Count: return true;
    }
    return fail("invalid type: " + value.description + ", expected " + expected(*slot));
  }

  std::string& text_member(Field field) {
    switch (field) {
      case Field::VersionAvailable: return record_.version_available;
      case Field::DownloadUrl: return record_.download_url;
      default: return record_.sha256;
    }
  }

  UpdateMetadata record_;
  std::optional<std::string> error_;
  const std::map<std::size_t, std::string>* overflowing_ = nullptr;  // see NumberOverflows
  std::size_t numbers_ = 0;                                          // number tokens seen so far
  int depth_ = 0;
  bool in_array_ = false;
  bool present_ = false;  // an object or array was found (not a null)
  bool done_ = false;     // the top-level value is complete
  bool seen_[static_cast<int>(Field::Count)] = {};
  Field pending_ = Field::Count;  // the member whose value comes next (object form)
  std::size_t elements_ = 0;      // elements seen so far (array form)
};

}  // namespace

Result<std::optional<UpdateMetadata>> read_update_metadata(std::string_view text) {
  // The parser checks UTF-8 only inside strings; checking the whole text first gives one clear
  // message for every malformed byte and keeps bytes that are not UTF-8 out of later messages.
  if (!is_valid_utf8(text)) return Error("invalid UTF-8 in update offer");
  // The parser takes a NUL byte for the end of the text, wherever it stands outside a string:
  // "null\0{...}" would read as no offer, and "{...}\0{" as the record alone.
  if (text.find('\0') != std::string_view::npos) return Error("NUL byte in update offer");
  try {
    const std::optional<NumberOverflows> overflows = find_number_overflows(text);
    const std::string_view parsed_text = overflows ? std::string_view(overflows->text) : text;
    OfferReader reader(overflows ? &overflows->overflowing : nullptr);
    const bool parsed =
        json::sax_parse(parsed_text.data(), parsed_text.data() + parsed_text.size(), &reader);
    return reader.outcome(parsed);
  } catch (const std::exception& e) {
    // The handler throws nothing and the parser reports its faults through it; this is the
    // boundary for anything else the library might raise.
    return Error(std::string("malformed update offer: ") + e.what());
  } catch (...) {
    return Error("malformed update offer");
  }
}

}  // namespace qv
