#pragma once

#include <span>

namespace edgewick::png {

// How a band compresses best is told by its filtered bytes and its colours. Icons, sprites and
// palette art, their few colours in plain areas with worked edges, compress far better left
// unfiltered; gradients, photographs, screenshots (plainer still) and anything of many colours
// compress better filtered.

// How much of a band's filtered bytes are zeros, as plain areas make them.
struct Flatness {
  bool flat = false;     // ninety-nine in a hundred or more, as screenshots' plain areas make
  bool drawing = false;  // nine in ten or more, short of that
};

Flatness flatnessOf(std::span<const unsigned char> filtered);

// Whether a band's pixels are of no more distinct values than a palette holds. A photograph gives
// itself away within its first few hundred pixels, where the count stops.
bool hasFewColours(std::span<const int> pixels);

}  // namespace edgewick::png
