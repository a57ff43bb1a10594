#pragma once

#include <cstddef>
#include <span>

namespace edgewick::png {

// Undoes a row's PNG filter in place: `row` is the row's bytes after its filter type byte,
// `previous` the row above as already unfiltered (all zeros above the first row), of the same
// length, and `pixelBytes` the bytes a pixel takes (1 to 8). False for a filter type PNG does
// not define.
bool unfilterRow(unsigned char filter, std::span<unsigned char> row, const unsigned char* previous,
                 std::size_t pixelBytes);

}  // namespace edgewick::png
