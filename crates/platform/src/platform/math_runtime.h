#ifndef QV_PLATFORM_MATH_RUNTIME_H_
#define QV_PLATFORM_MATH_RUNTIME_H_

#include "base/result.h"

namespace qv {

// Single-precision sine and cosine of the platform's mathematics runtime. On POSIX that is the C
// library's libm.so.6, loaded when first asked for rather than linked, so that only a command
// that computes them pays for mapping it; on Windows it is the C runtime linked into the
// executable. The pointers lead into the runtime itself, so results are those of sinf and cosf
// bit for bit, and they stay valid for the life of the process. Thread-safe.
struct MathRuntime {
  float (*sinf)(float);
  float (*cosf)(float);
};

// The runtime's functions; an Error when the library cannot be loaded or lacks one of them (a
// failure is kept: the library will not appear later in the process).
const Result<MathRuntime>& math_runtime();

}  // namespace qv

#endif  // QV_PLATFORM_MATH_RUNTIME_H_
