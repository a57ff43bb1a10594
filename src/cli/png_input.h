#pragma once

#include <optional>
#include <span>
#include <vector>

#include "frame/image_handle.h"
#include "png/png_reader.h"

namespace edgewick {

// The PNG at `path`, read as png::readPng reads it; nothing when the file cannot be opened or
// read. The file is closed before this returns.
std::optional<png::PngInput> readPngFile(const char* path);

// libgd's decode of an in-memory PNG; empty when libgd rejects it (its own reports, and libpng's,
// go to standard error).
ImagePtr decodePng(std::span<const unsigned char> bytes);

}  // namespace edgewick
