#include "platform/dynamic_library.h"
#include "platform/math_runtime.h"

namespace qv {
namespace {

Result<MathRuntime> load_math_runtime() {
  Result<void*> library = load_system_library({"libm.so.6"});
  if (!library.ok()) {
    return Error("cannot load the platform's mathematics library", library.error());
  }
  MathRuntime math{};
  math.sinf = reinterpret_cast<float (*)(float)>(library_symbol(library.value(), "sinf"));
  math.cosf = reinterpret_cast<float (*)(float)>(library_symbol(library.value(), "cosf"));
  if (math.sinf == nullptr || math.cosf == nullptr) {
    return Error("the platform's mathematics library lacks sinf or cosf");
  }
  return math;
}

}  // namespace

const Result<MathRuntime>& math_runtime() {
  static const Result<MathRuntime> math = load_math_runtime();
  return math;
}

}  // namespace qv
