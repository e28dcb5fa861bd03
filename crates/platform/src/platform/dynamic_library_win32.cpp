#include <string>

#include <windows.h>

#include "platform/dynamic_library.h"

namespace qv {

Result<void*> load_system_library(std::initializer_list<const char*> names) {
  std::string tried;
  for (const char* name : names) {
    if (HMODULE handle = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      return static_cast<void*>(handle);
    }
    if (!tried.empty()) tried += ", ";
    tried += name;
  }
  return Error("cannot load " + tried + " (error " + std::to_string(GetLastError()) + ")");
}

void* library_symbol(void* library, const char* symbol) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

}  // namespace qv
