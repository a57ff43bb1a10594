#pragma once

#include <cstdint>
#include <span>

namespace edgewick {

// The frame colour on libgd's scales (red, green and blue 0..255, alpha 0 opaque .. 127
// transparent) and the frame parameter: the band is width + 1 pixels thick on every side, and a
// negative width paints no band. Nothing is range-checked; values are used as given.
struct FrameSettings {
  std::int32_t red = 0;
  std::int32_t green = 0;
  std::int32_t blue = 0;
  std::int32_t alpha = 0;
  std::int32_t width = 0;
};

// The band for one image size and one set of settings, worked out once: band rows are painted
// whole, the other rows in their first and last width + 1 pixels. All of it is done in 64-bit
// arithmetic, so that no width, down to INT32_MIN or up to INT32_MAX, can overflow.
class FramePainter {
 public:
  FramePainter(int width, int height, const FrameSettings& settings);

  // Paints the band's pixels of row `y`, a row of truecolor values, in the frame colour, and
  // leaves the others as they are.
  void paintRow(int y, std::span<int> row) const;

  // Whether any pixel is painted: a negative width paints none.
  bool paintsBand() const { return paintsBand_; }

 private:
  // The half-open run [first, end) of positions along one axis inside the band.
  struct Run {
    int first;
    int end;
  };
  static Run interiorOf(int size, std::int32_t width);

  Run columns_;
  Run rows_;
  int frame_;
  bool paintsBand_;
};

// The value a truecolor pixel holds for these components: libgd's packing, wrapped modulo 2^32,
// so out-of-range components carry into the neighbouring channel.
std::int32_t composePixel(std::int32_t red, std::int32_t green, std::int32_t blue,
                          std::int32_t alpha);

// The value a truecolor image ends up holding when `value` is stored in it: libgd treats five
// values as drawing modes rather than colours (styled, brushed, styled-brushed, tiled and
// anti-aliased, -2 to -5 and -7), and on a fresh image each of them leaves 0 behind.
std::int32_t storedPixel(std::int32_t value);

}  // namespace edgewick
