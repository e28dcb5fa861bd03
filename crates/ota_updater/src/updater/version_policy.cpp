#include "updater/version_policy.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/ascii_text.h"
#include "base/utf8.h"

namespace qv {
namespace {

// The numbers of a version text; pieces that do not read are dropped, so later ones move up.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = trim_unicode_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const std::size_t dot = text.find('.');
    const DecimalReading n = read_decimal_u64(text.substr(0, dot));
    if (n.fault == DecimalFault::None) numbers.push_back(n.value);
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
