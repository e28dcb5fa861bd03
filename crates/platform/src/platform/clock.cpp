#include "platform/clock.h"

namespace qv {

double elapsed_seconds(std::uint64_t earlier, std::uint64_t later) {
  if (later <= earlier) return 0.0;
  const std::uint64_t ns = later - earlier;
  // Whole seconds and the rest apart, so that no nanosecond count beyond 2^53 is rounded.
  return static_cast<double>(ns / 1000000000u)  // NOLINT(bugprone-integer-division)
         + static_cast<double>(ns % 1000000000u) / 1e9;
}

}  // namespace qv
