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

FramePainter::FramePainter(int width, int height, const FrameSettings& settings)
    : columns_(interiorOf(width, settings.width)),
      rows_(interiorOf(height, settings.width)),
      frame_(
          storedValue(composePixel(settings.red, settings.green, settings.blue, settings.alpha))),
      paintsBand_(settings.width >= 0 && width > 0 && height > 0) {}

// Inside the band means width < position < size - width - 1.
FramePainter::Run FramePainter::interiorOf(int size, std::int32_t width) {
  const std::int64_t first = std::clamp<std::int64_t>(std::int64_t{width} + 1, 0, size);
  const std::int64_t end = std::clamp<std::int64_t>(std::int64_t{size} - width - 1, first, size);
  return {static_cast<int>(first), static_cast<int>(end)};
}

void FramePainter::paintRow(int y, std::span<int> row) const {
  if (y < rows_.first || y >= rows_.end) {
    std::fill(row.begin(), row.end(), frame_);
    return;
  }
  const auto first = static_cast<std::size_t>(columns_.first);
  const auto end = static_cast<std::size_t>(columns_.end);
  std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(first), frame_);
  std::fill(row.begin() + static_cast<std::ptrdiff_t>(end), row.end(), frame_);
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
