#include "binary_swap.h"

// Placeholder until the swap lands: refuses every build.
namespace qv {
Result<void> apply_binary_swap(std::vector<std::uint8_t>, std::string_view, FileSystem&, LineSink&) {
  return Error("swap is not built yet");
}
}  // namespace qv
