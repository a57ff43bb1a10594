#pragma once

#include <optional>
#include <span>
#include <vector>

#include "frame/image_handle.h"

namespace edgewick {

// The whole content of the file at `path`, or nothing when it cannot be opened or read. The file
// is closed before this returns.
std::optional<std::vector<unsigned char>> readWholeFile(const char* path);

// libgd's decode of an in-memory PNG; empty when libgd rejects it (its own reports, and libpng's,
// go to standard error).
ImagePtr decodePng(std::span<const unsigned char> bytes);

}  // namespace edgewick
