#include "frame.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace edgewick {
namespace {

constexpr std::uint32_t kColourBits = 0x00FFFFFFu;
constexpr std::uint32_t kChannelBits = 0x7FFFFFFFu;  // alpha is 7 bits wide; bit 31 is never set
constexpr std::uint32_t kTransparentAlpha = static_cast<std::uint32_t>(gdAlphaTransparent) << 24;

// gdImageSetPixel treats these values as drawing modes rather than colours. On a fresh image
// without brush, tile or style they leave the pixel at its initial 0 (and the anti-aliasing mode
// draws the anti-aliasing colour, also 0), so the value that lands is 0.
std::int32_t storedValue(std::int32_t value) {
  switch (value) {
    case gdStyled:
    case gdBrushed:
    case gdStyledBrushed:
    case gdTiled:
    case gdAntiAliased:
      return 0;
    default:
      return value;
  }
}

// The half-open run [first, end) of positions along one axis that lie inside the band, i.e. with
// width < position < size - width - 1. Worked in 64 bits so that no width can overflow.
struct Span {
  int first;
  int end;

  bool contains(int position) const { return position >= first && position < end; }
};

Span interiorSpan(int size, std::int32_t width) {
  const std::int64_t first = std::clamp<std::int64_t>(std::int64_t{width} + 1, 0, size);
  const std::int64_t end = std::clamp<std::int64_t>(std::int64_t{size} - width - 1, first, size);
  return {static_cast<int>(first), static_cast<int>(end)};
}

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
    values[static_cast<std::size_t>(index)] = storedValue(
        composePixel(source->red[index], source->green[index], source->blue[index], alpha));
  }
  return values;
}

}  // namespace

std::int32_t composePixel(std::int32_t red, std::int32_t green, std::int32_t blue,
                          std::int32_t alpha) {
  const std::uint32_t value =
      (static_cast<std::uint32_t>(alpha) << 24) + (static_cast<std::uint32_t>(red) << 16) +
      (static_cast<std::uint32_t>(green) << 8) + static_cast<std::uint32_t>(blue);
  return static_cast<std::int32_t>(value);
}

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
  const int frame =
      storedValue(composePixel(settings.red, settings.green, settings.blue, settings.alpha));
  const Span columns = interiorSpan(sx, settings.width);
  const Span rows = interiorSpan(sy, settings.width);
  const bool palette = !gdImageTrueColor(source);
  const auto palettePixels = palette ? paletteValues(source) : std::array<int, gdMaxColors>{};

  for (int y = 0; y < sy; ++y) {
    int* out = destination->tpixels[y];
    if (!rows.contains(y)) {
      std::fill(out, out + sx, frame);
      continue;
    }
    std::fill(out, out + columns.first, frame);
    const int count = columns.end - columns.first;
    if (palette) {
      const unsigned char* in = source->pixels[y] + columns.first;
      std::transform(in, in + count, out + columns.first,
                     [&palettePixels](unsigned char index) { return palettePixels[index]; });
    } else {
      copyTrueColorRun(source->tpixels[y] + columns.first, out + columns.first, count,
                       gdImageGetTransparent(source));
    }
    std::fill(out + columns.end, out + sx, frame);
  }
}

}  // namespace edgewick
