/*
 * Judges by arithmetic alone whether an image's dimensions stay within libgd's int limits. Both
 * checks send their products through one helper, which also prints the overflow warning unless
 * quiet.
 */
#include "png/read/libgd_size_rules.h"

#include <png.h>

#include <climits>
#include <cstdio>

namespace edgewick::png {
namespace {

// libgd's overflow2(), with its warning: whether a * b exceeds what an int holds.
bool exceedsInt(std::uint64_t a, std::uint64_t b, bool quiet) {
  // Dividing avoids forming the product, which might itself wrap; b must not be zero. With b =
  // 32768 the quotient is 65535, so a = 65536 is refused, its product being 2^31.
  if (a <= std::uint64_t{INT_MAX} / b) return false;
  if (!quiet) {
    std::fprintf(stderr,
                 "GD Warning: product of memory allocation multiplication would exceed INT_MAX, "
                 "failing operation gracefully\n");
  }
  return true;
}

}  // namespace

bool fitsLibgdImage(int colourType, std::uint32_t width, std::uint32_t height, bool quiet) {
  const bool trueColour = colourType == PNG_COLOR_TYPE_RGB ||
                          colourType == PNG_COLOR_TYPE_RGB_ALPHA ||
                          colourType == PNG_COLOR_TYPE_GRAY_ALPHA;
  // The chain stops at the first excess, so at most one overflow warning precedes the line below.
  if (exceedsInt(width, height, quiet) || exceedsInt(sizeof(void*), height, quiet) ||
      exceedsInt(trueColour ? sizeof(int) : 1, width, quiet)) {
    if (!quiet) std::fprintf(stderr, "GD Warning: gd-png error: cannot allocate gdImage struct\n");
    return false;
  }
  return true;
}

bool fitsLibgdImageData(int colourType, std::uint32_t width, std::uint32_t height, bool quiet) {
  std::uint64_t channels = 1;
  if (colourType == PNG_COLOR_TYPE_RGB) channels = 3;
  if (colourType == PNG_COLOR_TYPE_RGB_ALPHA || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    channels = 4;
  }
  return !exceedsInt(channels * width, height, quiet);
}

}  // namespace edgewick::png
