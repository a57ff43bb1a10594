#pragma once

#include "png/carry/carried_chunks.h"

namespace edgewick::png {

// Lets libpng judge what is to be carried: the chunks are read, quietly, inside a PNG of the
// output's own header (1x1, 8-bit RGBA) with one row of image data, and each chunk libpng warns
// about or rejects is left out; then they are read again, until they read clean. A profile that
// libpng knows as a broken sRGB profile, which it takes to mean sRGB with the profile's
// rendering intent, is replaced by an sRGB chunk of that intent, so that the meaning stays and
// the broken profile does not travel on. libpng inflates compressed text and profiles here
// within its own limits, so that data that does not inflate is found out.
void keepWhatLibpngAccepts(CarriedChunks& carried);

}  // namespace edgewick::png
