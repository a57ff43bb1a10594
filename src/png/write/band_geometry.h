#pragma once

#include <algorithm>
#include <cstddef>

namespace edgewick::png {

// How an image is cut into bands, each compressed on its own: whole rows of filtered bytes, so
// that the image's size alone fixes the bands and with them the bytes written.
struct Geometry {
  std::size_t width;
  std::size_t height;
  std::size_t rowBytes;     // filter type byte and four bytes a pixel
  std::size_t rowsPerBand;  // whole rows, so the geometry alone fixes the bands
  std::size_t bands;
  unsigned filters;

  Geometry(std::size_t w, std::size_t h);

  std::size_t firstRow(std::size_t band) const { return band * rowsPerBand; }
  std::size_t endRow(std::size_t band) const { return std::min(height, (band + 1) * rowsPerBand); }

  // The most a band's pixels take while it waits: its rows and the rows of context before them.
  std::size_t bandBytes() const;
  // The most compressing one band takes besides its pixels: its filtered rows, the filter's row
  // buffers, the compressed output and the compressors' own state.
  std::size_t workBytes() const;
};

// A band's filters look at the row above its first.
inline std::size_t contextRowsOf(std::size_t first) { return std::min<std::size_t>(first, 1); }

// How many threads compress, and how many bands may be in flight (decoded and not yet written),
// within the encoder's memory budget: a thread for each CPU and twice as many bands as threads, as
// long as that fits, and otherwise fewer threads, down to the caller's thread alone. The bytes
// written do not depend on either.
struct Workforce {
  unsigned workers;
  std::size_t pending;
};

Workforce workforceFor(const Geometry& geometry, unsigned threads);

}  // namespace edgewick::png
