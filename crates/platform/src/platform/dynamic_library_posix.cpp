#include <string>

#include <dlfcn.h>

#include "platform/dynamic_library.h"

namespace qv {

Result<void*> load_system_library(std::initializer_list<const char*> names) {
  std::string tried;
  for (const char* name : names) {
    if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* why = dlerror();
    if (!tried.empty()) tried += "; ";
    tried += why ? why : name;
  }
  return Error("cannot load " + tried);
}

void* library_symbol(void* library, const char* symbol) { return dlsym(library, symbol); }

}  // namespace qv
