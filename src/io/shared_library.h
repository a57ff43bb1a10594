#pragma once

namespace edgewick::io {

// A shared library opened when a run first needs it, for code most runs do without: one linked
// in would be mapped, and cost, at every start. Null when it is not installed. Never closed, so
// that what is looked up in it stays valid for the process's life.
void* openSharedLibrary(const char* name);

// The address of `symbol` in a library openSharedLibrary gave; null when it has none.
void* sharedLibrarySymbol(void* library, const char* symbol);

}  // namespace edgewick::io
