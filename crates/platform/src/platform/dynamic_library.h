#ifndef QV_PLATFORM_DYNAMIC_LIBRARY_H_
#define QV_PLATFORM_DYNAMIC_LIBRARY_H_

#include <initializer_list>
#include <string>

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

// Binds function pointers to the symbols of one loaded library by name, and collects the names
// it cannot find, so that a table of entry points is bound in one line each and judged once.
// A pointer whose symbol is missing is set to null. Used by one thread.
class SymbolBinder {
 public:
  explicit SymbolBinder(void* library) : library_(library) {}

  // Sets `fn` to the symbol `name` of the library (the caller vouches for its type).
  template <typename Fn>
  void bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(library_symbol(library_, name));
    if (fn == nullptr) missing_.append(missing_.empty() ? "" : ", ").append(name);
  }

  // Whether every name bound so far was found.
  bool complete() const { return missing_.empty(); }
  // The names not found, in the order bound, as "a, b"; empty when complete.
  const std::string& missing() const { return missing_; }

 private:
  void* library_;
  std::string missing_;
};

}  // namespace qv

#endif  // QV_PLATFORM_DYNAMIC_LIBRARY_H_
