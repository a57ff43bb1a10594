#include "png/write/band_choice.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "png/wide_vectors.h"

namespace edgewick::png {
namespace {

constexpr std::size_t kPaletteSize = 256;
// Open addressing at most a quarter full, so a lookup ends after a probe or two.
constexpr unsigned kSlotBits = 10;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

}  // namespace

EDGEWICK_WIDE_VECTORS Flatness flatnessOf(std::span<const unsigned char> filtered) {
  // Counting the zeros alone vectorises.
  const auto zeros = static_cast<std::size_t>(std::count(filtered.begin(), filtered.end(), 0));
  const std::size_t size = filtered.size();
  return {.flat = zeros >= size - size / 100,
          .drawing = zeros >= size - size / 10 && zeros < size - size / 100};
}

bool hasFewColours(std::span<const int> pixels) {
  std::array<std::uint32_t, kSlots> values{};
  std::array<bool, kSlots> used{};
  std::size_t distinct = 0;
  bool any = false;
  std::uint32_t last = 0;
  for (const int pixel : pixels) {
    const auto value = static_cast<std::uint32_t>(pixel);
    // Runs of one value are common in exactly the images this is for.
    if (any && value == last) continue;
    any = true;
    last = value;
    std::size_t slot = (value * 2654435761u) >> (32 - kSlotBits);
    while (used[slot] && values[slot] != value) slot = (slot + 1) % kSlots;
    if (used[slot]) continue;
    if (++distinct > kPaletteSize) return false;
    used[slot] = true;
    values[slot] = value;
  }
  return true;
}

}  // namespace edgewick::png
