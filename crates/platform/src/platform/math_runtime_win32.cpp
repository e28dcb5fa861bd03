#include <math.h>

#include "platform/math_runtime.h"

namespace qv {

// The mingw-w64 C runtime is linked statically, so its functions are already in the executable
// and there is nothing to load.
const Result<MathRuntime>& math_runtime() {
  static const Result<MathRuntime> math = MathRuntime{&::sinf, &::cosf};
  return math;
}

}  // namespace qv
