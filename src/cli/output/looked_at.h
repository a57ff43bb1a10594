#pragma once

#include <sys/stat.h>

#include <string>

#include "io/file_handle.h"

namespace edgewick {

// Whether two looks found the same object: the same device and inode.
bool sameFile(const struct stat& a, const struct stat& b);

// Opens `name` in `directory` with `flags` (never O_CREAT or O_TRUNC), but only if it is still
// the very object `lookedAt` describes, and without following a link: a name swapped meanwhile
// for a link, another file, a FIFO or a device is not opened for writing, and so not touched.
// Empty on any mismatch or failure.
io::Descriptor openLookedAt(int directory, const std::string& name, const struct stat& lookedAt,
                            int flags);

}  // namespace edgewick
