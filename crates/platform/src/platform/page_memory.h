#ifndef QV_PLATFORM_PAGE_MEMORY_H_
#define QV_PLATFORM_PAGE_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace qv {

// How the system backs a large buffer of the process with pages. Thread-safe.

// Asks the system to back the whole huge pages inside [data, data + bytes) with huge pages
// (Linux's transparent huge pages), so that first touching a large buffer costs one page fault
// per huge page rather than one per 4 KiB page. A hint only: the memory's contents and lifetime
// are untouched, and where the system has no such pages, or declines them, it does nothing.
void advise_huge_pages(void* data, std::size_t bytes);

// The part of [begin, begin + bytes) made of whole `alignment`-sized, `alignment`-aligned pieces
// (`alignment` a power of two), as the offsets [first, last) from `begin`; first == last when
// the range holds no whole piece.
struct AlignedInterior {
  std::size_t first;
  std::size_t last;
};
AlignedInterior aligned_interior(std::uintptr_t begin, std::size_t bytes, std::size_t alignment);

}  // namespace qv

#endif  // QV_PLATFORM_PAGE_MEMORY_H_
