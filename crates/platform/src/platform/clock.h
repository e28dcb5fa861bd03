#ifndef QV_PLATFORM_CLOCK_H_
#define QV_PLATFORM_CLOCK_H_

#include <cstdint>

namespace qv {

// A reading of the platform's monotonic high-resolution counter (CLOCK_MONOTONIC on POSIX,
// QueryPerformanceCounter on Windows), in nanoseconds from an arbitrary origin. Thread-safe.
std::uint64_t monotonic_nanos();

// later - earlier in seconds, 0 when `later` is not after `earlier`: whole seconds plus the
// remaining nanoseconds divided by 1e9.
double elapsed_seconds(std::uint64_t earlier, std::uint64_t later);

}  // namespace qv

#endif  // QV_PLATFORM_CLOCK_H_
