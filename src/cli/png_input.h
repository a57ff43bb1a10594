#pragma once

#include <span>

#include "frame/image_handle.h"
#include "png/png_reader.h"

namespace edgewick {

// libgd's decode of the PNG the reader hands out, pulled as libgd asks for it; empty when libgd
// rejects it (its own reports, and libpng's, go to standard error).
ImagePtr decodePng(png::PngReader& reader);

// The same for a PNG already in memory.
ImagePtr decodePng(std::span<const unsigned char> bytes);

}  // namespace edgewick
