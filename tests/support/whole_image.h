#pragma once

#include <gd.h>

#include "frame/frame.h"
#include "support/image_handle.h"

namespace edgewick {

// The painting pass on whole libgd images, as tests, the benchmark and the fuzzers hold the
// tool's rows against it. Builds a truecolor copy of `source` (palette or truecolor) with the
// band painted in the frame colour and every other pixel keeping the source's colour and alpha.
// A source pixel that matches the image's colour key (its transparent colour) comes out fully
// transparent. Returns an empty pointer when libgd cannot allocate the destination.
ImagePtr paintFrame(gdImagePtr source, const FrameSettings& settings);

// The pixel work of paintFrame on a destination that already exists: a truecolor image of the
// source's size, every pixel of which is overwritten.
void paintFrameInto(gdImagePtr source, gdImagePtr destination, const FrameSettings& settings);

}  // namespace edgewick
