#pragma once

#include <gd.h>

#include <memory>

// Owns a libgd image, for tests, the benchmark and the fuzzers.

namespace edgewick {

struct ImageDeleter {
  void operator()(gdImagePtr image) const noexcept { gdImageDestroy(image); }
};

// Empty means "no image", as a null gdImagePtr does.
using ImagePtr = std::unique_ptr<gdImage, ImageDeleter>;

}  // namespace edgewick
