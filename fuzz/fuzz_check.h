#ifndef QV_FUZZ_FUZZ_CHECK_H_
#define QV_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qv::fuzz {

// Ends the run as a finding when a property of the code under test does not hold: libFuzzer
// records the input that broke it as a crash artifact.
inline void check(bool holds, std::string_view property) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

}  // namespace qv::fuzz

#endif  // QV_FUZZ_FUZZ_CHECK_H_
