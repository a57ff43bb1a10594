/*
 * Wraps dlopen and dlsym so that a failed open can go straight into a lookup, giving null.
 */
#include "io/shared_library.h"

#include <dlfcn.h>

namespace edgewick::io {

void* openSharedLibrary(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* sharedLibrarySymbol(void* library, const char* symbol) {
  return library == nullptr ? nullptr : ::dlsym(library, symbol);
}

}  // namespace edgewick::io
