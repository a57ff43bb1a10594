#pragma once

#include <cstdint>

namespace edgewick::png {

// The checks gdImageCreate and gdImageCreateTrueColor make before holding an image of this PNG
// colour type and size: its pixel count, and its row pointers and a row of ints (truecolor) or
// bytes (palette). False where libgd would refuse, after printing what it prints unless quiet.
bool fitsLibgdImage(int colourType, std::uint32_t width, std::uint32_t height, bool quiet);

// libgd's reader then refuses, without a word of its own, image data of more row bytes, at its
// 8-bit samples, than an int counts.
bool fitsLibgdImageData(int colourType, std::uint32_t width, std::uint32_t height, bool quiet);

}  // namespace edgewick::png
