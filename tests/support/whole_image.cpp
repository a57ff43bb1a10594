#include "support/whole_image.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace edgewick {
namespace {

constexpr std::uint32_t kColourBits = 0x00FFFFFFu;
constexpr std::uint32_t kChannelBits = 0x7FFFFFFFu;  // alpha is 7 bits wide; bit 31 is never set
constexpr std::uint32_t kTransparentAlpha = static_cast<std::uint32_t>(gdAlphaTransparent) << 24;

std::int32_t keyedTransparent(std::uint32_t value) {
  return static_cast<std::int32_t>((value & kColourBits) | kTransparentAlpha);
}

void copyTrueColorRun(const int* in, int* out, int count, int colourKey) {
  // A decoded image with no colour key has transparent == -1, which no stored pixel can equal
  // after masking, but the key test must not depend on that.
  if (colourKey == -1) {
    std::transform(in, in + count, out, [](int value) {
      return static_cast<int>(static_cast<std::uint32_t>(value) & kChannelBits);
    });
    return;
  }
  std::transform(in, in + count, out, [colourKey](int value) {
    const auto bits = static_cast<std::uint32_t>(value);
    return value == colourKey ? keyedTransparent(bits) : static_cast<int>(bits & kChannelBits);
  });
}

// Every index a palette pixel can hold mapped once to its truecolor value.
std::array<int, gdMaxColors> paletteValues(gdImagePtr source) {
  std::array<int, gdMaxColors> values{};
  const int colourKey = gdImageGetTransparent(source);
  for (int index = 0; index < gdMaxColors; ++index) {
    const int alpha = index == colourKey ? gdAlphaTransparent : source->alpha[index];
    values[static_cast<std::size_t>(index)] = storedPixel(
        composePixel(source->red[index], source->green[index], source->blue[index], alpha));
  }
  return values;
}

}  // namespace

ImagePtr paintFrame(gdImagePtr source, const FrameSettings& settings) {
  ImagePtr destination{gdImageCreateTrueColor(gdImageSX(source), gdImageSY(source))};
  if (!destination) return destination;
  // Pixels are stored, never composited over what is there.
  gdImageAlphaBlending(destination.get(), 0);
  paintFrameInto(source, destination.get(), settings);
  return destination;
}

void paintFrameInto(gdImagePtr source, gdImagePtr destination, const FrameSettings& settings) {
  const int sx = gdImageSX(source);
  const int sy = gdImageSY(source);
  const FramePainter painter(sx, sy, settings);
  const bool palette = !gdImageTrueColor(source);
  const auto palettePixels = palette ? paletteValues(source) : std::array<int, gdMaxColors>{};
  const int colourKey = gdImageGetTransparent(source);
  for (int y = 0; y < sy; ++y) {
    int* out = destination->tpixels[y];
    if (palette) {
      const unsigned char* in = source->pixels[y];
      std::transform(in, in + sx, out,
                     [&palettePixels](unsigned char index) { return palettePixels[index]; });
    } else {
      copyTrueColorRun(source->tpixels[y], out, sx, colourKey);
    }
    painter.paintRow(y, {out, static_cast<std::size_t>(sx)});
  }
}

}  // namespace edgewick
