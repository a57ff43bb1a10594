#pragma once

#include <cstddef>
#include <span>

namespace edgewick::png {

// libpng's filter types, as bit flags for the set a row may choose from.
enum FilterSet : unsigned {
  kFilterNone = 1u << 0,
  kFilterSub = 1u << 1,
  kFilterUp = 1u << 2,
  kFilterAverage = 1u << 3,
  kFilterPaeth = 1u << 4,
};

// The filters libpng 1.6 tries for an 8-bit RGBA image of this size: all five, except that a
// single row leaves out those that look at the row above and a single column those that look
// to the left.
unsigned filtersFor(std::size_t width, std::size_t height);

// Converts one row of libgd truecolor pixels to 8-bit RGBA, alpha converted as libgd's own PNG
// writer converts it.
void toRgba(std::span<const int> pixels, unsigned char* out);

// Filters one RGBA row as libpng's default heuristic does: every allowed filter is tried, each
// scored by the sum of its bytes read as signed magnitudes (the raw bytes for None), and the
// first with the strictly smallest score wins. `previous` is the row above (zeros for the first
// row); `out` receives the filter type byte and row.size() filtered bytes. `scratch` holds
// row.size() + 1 bytes.
void filterRow(std::span<const unsigned char> row, const unsigned char* previous, unsigned allowed,
               unsigned char* out, unsigned char* scratch);

}  // namespace edgewick::png
