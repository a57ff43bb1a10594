/*
 * Fills an image's solid border one row at a time. The constructor fixes the colour and the
 * untouched run on each axis. paintRow() only reads those, so rows may come in any order.
 */
#include "frame/frame.h"

#include <algorithm>
#include <cstdint>

namespace edgewick {
namespace {

// libgd's special drawing colours.
constexpr std::int32_t kStyled = -2;
constexpr std::int32_t kBrushed = -3;
constexpr std::int32_t kStyledBrushed = -4;
constexpr std::int32_t kTiled = -5;
constexpr std::int32_t kAntiAliased = -7;

}  // namespace

std::int32_t storedPixel(std::int32_t value) {
  switch (value) {
    case kStyled:
    case kBrushed:
    case kStyledBrushed:
    case kTiled:
    case kAntiAliased:
      return 0;
    default:
      return value;
  }
}

std::int32_t composePixel(std::int32_t red, std::int32_t green, std::int32_t blue,
                          std::int32_t alpha) {
  // Unsigned sums wrap instead of overflowing: red 256 alone gives 0x01000000, the same as alpha
  // 1.
  const std::uint32_t value =
      (static_cast<std::uint32_t>(alpha) << 24) + (static_cast<std::uint32_t>(red) << 16) +
      (static_cast<std::uint32_t>(green) << 8) + static_cast<std::uint32_t>(blue);
  return static_cast<std::int32_t>(value);
}

FramePainter::FramePainter(int width, int height, const FrameSettings& settings)
    : columns_(interiorOf(width, settings.width)),
      rows_(interiorOf(height, settings.width)),
      frame_(
          storedPixel(composePixel(settings.red, settings.green, settings.blue, settings.alpha))),
      paintsBand_(settings.width >= 0 && width > 0 && height > 0) {}

// Inside the band means width < position < size - width - 1.
FramePainter::Run FramePainter::interiorOf(int size, std::int32_t width) {
  // Size 10 and width 2 give [3, 7); size 5 and width 2 give the empty [3, 3), so everything is
  // painted. A negative width gives [0, size). `size` must not be negative, or clamp's bounds
  // would cross.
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
  // With an empty run the two fills meet at first == end and cover the whole row.
  std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(first), frame_);
  std::fill(row.begin() + static_cast<std::ptrdiff_t>(end), row.end(), frame_);
}

}  // namespace edgewick
