#include "platform/page_memory.h"

namespace qv {

AlignedInterior aligned_interior(std::uintptr_t begin, std::size_t bytes, std::size_t alignment) {
  const std::uintptr_t mask = alignment - 1;
  const std::uintptr_t first = (begin + mask) & ~mask;
  const std::uintptr_t last = (begin + bytes) & ~mask;
  // A range that ends before its first boundary holds no whole piece; so does one that would
  // wrap past the end of the address space.
  if (first < begin || last <= first) return {0, 0};
  return {first - begin, last - begin};
}

}  // namespace qv
