// The declared-length reader on arbitrary field lines of a response head, differentially against
// a plain reference written from RFC 9112 section 6.3 as directly as possible: fields as lines,
// names compared in lower case, lists split on commas, numbers compared as digit strings and
// converted only at the end; a Transfer-Encoding other than exactly one "chunked" (in any letter
// case) is refused, since the client hands its caller no other coding. The two must agree on
// every input: no length, the same length (a number beyond 64 bits reads as UINT64_MAX), or a
// malformed head.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/http_text.h"

namespace qv::fuzz {
namespace {

// What the reference makes of a head: a malformed one, or the length it declares (if any).
struct Verdict {
  bool malformed = false;
  std::optional<std::uint64_t> length;
  bool operator==(const Verdict&) const = default;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string strip(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

Verdict reference(const std::string& fields) {
  std::vector<std::string> lengths;
  std::vector<std::string> codings;
  std::vector<std::string> lines = split(fields, '\n');
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    if (name == "transfer-encoding") codings.push_back(lower(strip(line.substr(colon + 1))));
    if (name == "content-length") {
      for (const std::string& member : split(line.substr(colon + 1), ',')) {
        lengths.push_back(strip(member));
      }
    }
  }
  if (!codings.empty()) {
    if (codings.size() == 1 && codings.front() == "chunked") return {};
    return {true, std::nullopt};
  }
  if (lengths.empty()) return {};
  std::string digits;
  for (std::string member : lengths) {
    if (member.empty()) return {true, std::nullopt};
    for (char c : member) {
      if (c < '0' || c > '9') return {true, std::nullopt};
    }
    while (member.size() > 1 && member.front() == '0') member.erase(0, 1);
    if (!digits.empty() && digits != member) return {true, std::nullopt};
    digits = member;
  }
  const std::string max = "18446744073709551615";
  if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) {
    return {false, UINT64_MAX};
  }
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return {false, n};
}

}  // namespace
}  // namespace qv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::fuzz;
  const std::string fields(reinterpret_cast<const char*>(data), size);
  const qv::Result<std::optional<std::uint64_t>> read = qv::read_declared_length(fields);
  const Verdict got = read.ok() ? Verdict{false, read.value()} : Verdict{true, std::nullopt};
  check(got == reference(fields), "the reader agrees with the reference");
  return 0;
}
