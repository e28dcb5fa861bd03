#include "platform/page_memory.h"

namespace qv {

// Windows gives large pages only to memory allocated as such by a process that holds
// SeLockMemoryPrivilege; there is nothing to ask for memory that is already allocated.
void advise_huge_pages(void*, std::size_t) {}

}  // namespace qv
