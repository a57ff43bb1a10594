#pragma once

#include <cstddef>
#include <span>

#include "byte_sink.h"

namespace edgewick::png {

// The pixels to encode: `rows[y]` points at `width` libgd truecolor values (alpha in bits 24-30,
// 0 opaque .. 127 transparent; red, green and blue in bits 16-23, 8-15 and 0-7).
struct TrueColorRows {
  std::span<const int* const> rows;
  std::size_t width = 0;
};

// Writes the pixels as a PNG: 8-bit RGBA, not interlaced, with `carried` (whole chunks) between
// IHDR and the image data. The image data holds exactly the bytes libgd's writer would give
// libpng, filtered as libpng 1.6 filters them and compressed with its zlib settings. Rows are
// compressed in bands of a fixed size, each primed with the 32 KiB before it, on up to `workers`
// threads; the bytes written depend on the image alone, never on the number of workers, and an
// image of one band is the very stream libpng would write. False when memory, zlib or the sink
// fails; the sink then holds an incomplete file.
bool encodePng(const TrueColorRows& image, std::span<const unsigned char> carried, ByteSink& sink,
               unsigned workers);

}  // namespace edgewick::png
