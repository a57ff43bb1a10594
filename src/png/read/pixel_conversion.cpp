/*
 * Turns decoded PNG rows into libgd pixel values. The constructor does the work that depends on
 * the header: it picks a kind from the colour type, reads any colour key, and fills a 256-entry
 * table for palette and grey images. convert() then only reads that state, row after row, so
 * libpng must have read the palette and tRNS before construction.
 */
#include "png/read/pixel_conversion.h"

#include <algorithm>

namespace edgewick::png {
namespace {

constexpr int kTransparent = 127;

// Alpha must stay within 0..127: it fills bits 24 to 30 and leaves the sign bit clear.
int packed(unsigned red, unsigned green, unsigned blue, unsigned alpha) {
  return static_cast<int>(alpha << 24 | red << 16 | green << 8 | blue);
}

// libgd's alpha for an 8-bit one: 0 opaque .. 127 transparent.
unsigned alphaOf(unsigned char alpha) { return kTransparent - (alpha >> 1u); }

// PNG stores 16-bit samples high byte first.
std::uint16_t sample16(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

}  // namespace

PixelConversion::PixelConversion(png_structp png, png_infop info, int colourType, int bitDepth) {
  switch (colourType) {
    case PNG_COLOR_TYPE_PALETTE:
      kind_ = Kind::kPalette;
      break;
    case PNG_COLOR_TYPE_GRAY:
      kind_ = Kind::kGrey;
      break;
    case PNG_COLOR_TYPE_RGB:
      kind_ = Kind::kRgb;
      break;
    default:  // RGBA, and grey with alpha, which libpng expands to RGBA
      kind_ = Kind::kRgba;
      break;
  }
  if ((kind_ == Kind::kGrey || kind_ == Kind::kRgb) && png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_color_16p key = nullptr;
    png_get_tRNS(png, info, nullptr, nullptr, &key);
    if (key) {
      hasKey_ = true;
      // Drops key bits above the image's depth, which no sample could match: at depth 4 the mask
      // is 15, at depth 16 it is 0xFFFF.
      const auto mask = static_cast<std::uint16_t>((1u << bitDepth) - 1);
      key_ = kind_ == Kind::kGrey ? std::array<std::uint16_t, 3>{key->gray, 0, 0}
                                  : std::array<std::uint16_t, 3>{key->red, key->green, key->blue};
      for (std::uint16_t& component : key_) component &= mask;
    }
  }
  sixteenBitKey_ = hasKey_ && bitDepth == 16;
  buildTable(png, info, bitDepth);
}

void PixelConversion::buildTable(png_structp png, png_infop info, int bitDepth) {
  if (kind_ == Kind::kPalette) {
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &palette, &entries);
    png_bytep alpha = nullptr;
    int alphas = 0;
    if (png_get_valid(png, info, PNG_INFO_tRNS)) {
      png_get_tRNS(png, info, &alpha, &alphas, nullptr);
    }
    // Indices beyond the palette are opaque black, as in libgd's zeroed palette.
    for (int i = 0; i < 256; ++i) {
      const png_color colour = i < entries && palette ? palette[i] : png_color{0, 0, 0};
      // tRNS may list fewer entries than the palette has; the rest are opaque.
      const unsigned a = i < alphas && alpha ? alphaOf(alpha[i]) : 0;
      table_[static_cast<std::size_t>(i)] = packed(colour.red, colour.green, colour.blue, a);
    }
  } else if (kind_ == Kind::kGrey) {
    // libgd makes a palette of grey levels: a sample scaled to 0..255 below 8 bits.
    const unsigned levels = bitDepth < 8 ? 1u << bitDepth : 256;
    for (unsigned i = 0; i < 256; ++i) {
      // At depth 2 there are 4 levels, so samples 0 to 3 become 0, 85, 170 and 255. The min keeps
      // larger indices at 255, so that every entry is a valid grey.
      const unsigned level = bitDepth < 8 ? (255 * std::min(i, levels - 1)) / (levels - 1) : i;
      table_[i] = packed(level, level, level, 0);
    }
  }
}

// The row's length is not checked: `in` must hold a whole pixel for each element of `out`, which
// is 1 byte for palette, 1 or 2 for grey, 3 or 6 for RGB, and 4 for RGBA.
void PixelConversion::convert(const unsigned char* in, std::span<int> out) const {
  switch (kind_) {
    case Kind::kPalette:
      for (int& pixel : out) pixel = table_[*in++];
      return;
    case Kind::kGrey:
      if (sixteenBitKey_) {
        for (int& pixel : out) {
          const std::uint16_t sample = sample16(in);
          // The high byte alone gives the level, but the key is compared in full: with a key of
          // 0x1234, a sample of 0x12FF looks the same and stays opaque.
          pixel = table_[in[0]];
          if (sample == key_[0]) pixel |= kTransparent << 24;
          in += 2;
        }
        return;
      }
      for (int& pixel : out) {
        pixel = table_[*in];
        // The raw sample is compared, not its scaled level, since the key is at the image's own
        // depth. OR is enough to set the alpha because grey table entries carry 0 there.
        if (hasKey_ && *in == key_[0]) pixel |= kTransparent << 24;
        ++in;
      }
      return;
    case Kind::kRgb:
      if (sixteenBitKey_) {
        for (int& pixel : out) {
          // The high bytes of red, green and blue; all three full samples must match the key for
          // the pixel to turn transparent.
          pixel = packed(in[0], in[2], in[4], 0);
          if (sample16(in) == key_[0] && sample16(in + 2) == key_[1] &&
              sample16(in + 4) == key_[2]) {
            pixel |= kTransparent << 24;
          }
          in += 6;
        }
        return;
      }
      for (int& pixel : out) {
        pixel = packed(in[0], in[1], in[2], 0);
        if (hasKey_ && in[0] == key_[0] && in[1] == key_[1] && in[2] == key_[2]) {
          pixel |= kTransparent << 24;
        }
        in += 3;
      }
      return;
    case Kind::kRgba:
      for (int& pixel : out) {
        // Alpha is inverted and halved: 255 becomes 0, 128 becomes 63 and 0 becomes 127.
        pixel = packed(in[0], in[1], in[2], alphaOf(in[3]));
        in += 4;
      }
      return;
  }
}

}  // namespace edgewick::png
