#pragma once

#include <zlib.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "deflate/byte_buffer.h"
#include "png/write/band_deflate.h"
#include "png/write/band_geometry.h"

// A band of the image's rows, from libgd's pixels to deflate data: filtered as libpng filters
// them, and compressed in one zlib stream (a small image) or as a piece of one.
namespace edgewick::png {

struct Band {
  deflate::ByteBuffer compressed;
  uLong adler = 0;
  std::size_t length = 0;  // raw bytes
  bool last = false;       // the image's last band, which the stream's trailer follows
};

// A band's rows as they arrive, after the row above them that its filters look at (`context`,
// none for the first band).
struct BandRows {
  std::size_t index = 0;
  std::size_t context = 0;
  std::size_t rows = 0;  // its own rows
  std::vector<int> pixels;
};

// A whole image in one zlib stream, exactly as libpng compresses it.
std::optional<Band> compressWhole(const BandRows& band, const Geometry& geometry);

// One band of a larger image as raw deflate data that the next band's follows on (see
// deflateBand); the first band starts the zlib stream's header, and the last ends it.
std::optional<Band> compressBand(const BandRows& band, const Geometry& geometry,
                                 BandCompressors& compressors);

}  // namespace edgewick::png
