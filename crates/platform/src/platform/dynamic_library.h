#ifndef QV_PLATFORM_DYNAMIC_LIBRARY_H_
#define QV_PLATFORM_DYNAMIC_LIBRARY_H_

#include <initializer_list>

#include "base/result.h"

namespace qv {

// System libraries loaded on first use rather than linked, so that a command that never needs
// them (every report) pays nothing for them at start-up. A loaded library stays loaded for the
// life of the process; handles are never closed, so symbols never dangle. Thread-safe.

// Loads the first of `names` that loads (sonames on POSIX; DLL names on Windows, searched in the
// system directory only, so that no file planted beside the executable is loaded).
Result<void*> load_system_library(std::initializer_list<const char*> names);

// The address of `symbol` in `library`, or null.
void* library_symbol(void* library, const char* symbol);

}  // namespace qv

#endif  // QV_PLATFORM_DYNAMIC_LIBRARY_H_
