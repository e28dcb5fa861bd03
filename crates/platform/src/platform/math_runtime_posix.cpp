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
  SymbolBinder binder(library.value());
  binder.bind(math.sinf, "sinf");
  binder.bind(math.cosf, "cosf");
  if (!binder.complete()) {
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
