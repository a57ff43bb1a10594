#pragma once

#include <png.h>

#include <array>
#include <cstdint>
#include <span>

namespace edgewick::png {

// Turns the rows libpng gives, as StreamDecoder sets it up, into libgd truecolor values: a
// palette or grey sample through a table, a colour key compared with the samples at full depth.
class PixelConversion {
 public:
  PixelConversion() = default;
  // Reads what the conversion needs (palette, tRNS) from a header libpng has read.
  PixelConversion(png_structp png, png_infop info, int colourType, int bitDepth);

  // Whether libpng is to keep 16-bit samples, to compare a colour key in full.
  bool keepsSixteenBits() const { return sixteenBitKey_; }

  // Fills `out` from one row of libpng's bytes.
  void convert(const unsigned char* in, std::span<int> out) const;

 private:
  enum class Kind { kPalette, kGrey, kRgb, kRgba };

  void buildTable(png_structp png, png_infop info, int bitDepth);

  Kind kind_ = Kind::kRgb;
  bool sixteenBitKey_ = false;
  bool hasKey_ = false;
  std::array<std::uint16_t, 3> key_{};  // grey, or red, green and blue, masked to the depth
  std::array<int, 256> table_{};        // a palette or grey sample's pixel value
};

}  // namespace edgewick::png
