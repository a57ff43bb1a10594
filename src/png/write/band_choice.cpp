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

EDGEWICK_BUILT_IN Flatness flatnessOfBody(std::span<const unsigned char> filtered) {
  // Counted in 32 bits a stretch at a time, which vectorises wide.
  std::size_t zeros = 0;
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  for (std::size_t start = 0; start < filtered.size(); start += kStretch) {
    const std::size_t end = std::min(filtered.size(), start + kStretch);
    std::uint32_t part = 0;
    for (std::size_t i = start; i < end; ++i) part += filtered[i] == 0 ? 1u : 0u;
    zeros += part;
  }
  const std::size_t size = filtered.size();
  return {.flat = zeros >= size - size / 100,
          .drawing = zeros >= size - size / 10 && zeros < size - size / 100};
}

}  // namespace

Flatness flatnessOf(std::span<const unsigned char> filtered) {
  return callWide<flatnessOfBody>(filtered);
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
