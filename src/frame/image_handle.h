#pragma once

#include <gd.h>

#include <memory>

namespace edgewick {

struct ImageDeleter {
  void operator()(gdImagePtr image) const noexcept { gdImageDestroy(image); }
};

// Owns a libgd image; empty means "no image", as a null gdImagePtr does.
using ImagePtr = std::unique_ptr<gdImage, ImageDeleter>;

}  // namespace edgewick
