#pragma once

#include <png.h>

namespace edgewick::png {

// A libpng read struct and its info struct, as a reader of one PNG holds them: destroyed
// together, once, whichever of them was made.
struct LibpngReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;

  LibpngReadStructs() = default;
  ~LibpngReadStructs() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
  LibpngReadStructs(const LibpngReadStructs&) = delete;
  LibpngReadStructs& operator=(const LibpngReadStructs&) = delete;
};

}  // namespace edgewick::png
