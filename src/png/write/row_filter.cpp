#include "png/write/row_filter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "png/wide_vectors.h"

namespace edgewick::png {
namespace {

constexpr std::size_t kBytesPerPixel = 4;

// A filtered byte's cost in libpng's heuristic: its distance from zero read as a signed byte,
// which is the smaller of the byte and its negation.
EDGEWICK_BUILT_IN unsigned char cost(unsigned char v) {
  return std::min(v, static_cast<unsigned char>(0u - v));
}

// The predictors, in the narrowest arithmetic that holds them, so that they vectorise wide.
// Each takes the bytes to the left, above and above-left.
struct PredictNone {
  unsigned char operator()(unsigned char, unsigned char, unsigned char) const { return 0; }
};
struct PredictSub {
  unsigned char operator()(unsigned char left, unsigned char, unsigned char) const { return left; }
};
struct PredictUp {
  unsigned char operator()(unsigned char, unsigned char up, unsigned char) const { return up; }
};
struct PredictAverage {
  // (left + up) / 2 without leaving 8 bits.
  unsigned char operator()(unsigned char left, unsigned char up, unsigned char) const {
    return static_cast<unsigned char>((left & up) + ((left ^ up) >> 1));
  }
};
struct PredictPaeth {
  unsigned char operator()(unsigned char left, unsigned char up, unsigned char upLeft) const {
    const auto a = static_cast<std::int16_t>(left);
    const auto b = static_cast<std::int16_t>(up);
    const auto c = static_cast<std::int16_t>(upLeft);
    const auto p = static_cast<std::int16_t>(b - c);
    const auto q = static_cast<std::int16_t>(a - c);
    const auto pa = static_cast<std::int16_t>(p < 0 ? -p : p);
    const auto pb = static_cast<std::int16_t>(q < 0 ? -q : q);
    const auto sum = static_cast<std::int16_t>(p + q);
    const auto pc = static_cast<std::int16_t>(sum < 0 ? -sum : sum);
    return (pa <= pb && pa <= pc) ? left : (pb <= pc) ? up : upLeft;
  }
};

// A candidate whose cost reaches `limit` cannot win, since a winner must cost strictly less.
constexpr std::size_t kLost = std::numeric_limits<std::size_t>::max();

// Writes the filtered row after its type byte and returns its cost, or kLost once the cost reaches
// `limit`: most candidates lose early, on plain rows from the first stretch. The first pixel has
// no left neighbour, so the rest of the row runs without a branch and vectorises.
template <typename Predict>
EDGEWICK_BUILT_IN std::size_t applyFilter(unsigned char type, std::span<const unsigned char> row,
                                          const unsigned char* previous, unsigned char* out,
                                          Predict predict, std::size_t limit) {
  out[0] = type;
  const std::size_t size = row.size();
  const std::size_t head = std::min(size, kBytesPerPixel);
  std::size_t sum = 0;
  for (std::size_t i = 0; i < head; ++i) {
    out[i + 1] = static_cast<unsigned char>(row[i] - predict(0, previous[i], 0));
    sum += cost(out[i + 1]);
  }
  // Added up in 32 bits, which vectorises better, a stretch at a time: long enough to keep the
  // vector loop busy, short enough to stop a losing candidate soon.
  constexpr std::size_t kStretch = 2048;
  for (std::size_t start = head; start < size; start += kStretch) {
    if (sum >= limit) return kLost;
    const std::size_t end = std::min(size, start + kStretch);
    std::uint32_t part = 0;
    for (std::size_t i = start; i < end; ++i) {
      const auto filtered = static_cast<unsigned char>(
          row[i] - predict(row[i - kBytesPerPixel], previous[i], previous[i - kBytesPerPixel]));
      out[i + 1] = filtered;
      part += cost(filtered);
    }
    sum += part;
  }
  return sum < limit ? sum : kLost;
}

// 0 (opaque) .. 127 (transparent) to 255 .. 0, the top bit repeated as the lowest.
EDGEWICK_BUILT_IN std::uint32_t alphaOf(std::uint32_t value) {
  const std::uint32_t alpha = (value >> 24) & 0x7F;
  return 255 - ((alpha << 1) + (alpha >> 6));
}

EDGEWICK_BUILT_IN void toRgbaBody(std::span<const int> pixels, unsigned char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    // A pixel's four bytes as one word, which vectorises.
    for (const int pixel : pixels) {
      const auto value = static_cast<std::uint32_t>(pixel);
      const std::uint32_t rgba = ((value >> 16) & 0xFF) | (value & 0xFF00) |
                                 ((value & 0xFF) << 16) | (alphaOf(value) << 24);
      std::memcpy(out, &rgba, sizeof rgba);
      out += kBytesPerPixel;
    }
  } else {
    for (const int pixel : pixels) {
      const auto value = static_cast<std::uint32_t>(pixel);
      out[0] = static_cast<unsigned char>(value >> 16);
      out[1] = static_cast<unsigned char>(value >> 8);
      out[2] = static_cast<unsigned char>(value);
      out[3] = static_cast<unsigned char>(alphaOf(value));
      out += kBytesPerPixel;
    }
  }
}

EDGEWICK_BUILT_IN void filterRowBody(std::span<const unsigned char> row,
                                     const unsigned char* previous, unsigned allowed,
                                     unsigned char* out, unsigned char* scratch) {
  // `best` holds the winner so far; candidates are written to the other buffer and swapped in.
  unsigned char* best = out;
  unsigned char* trial = scratch;
  std::size_t bestSum = kLost;
  // libpng, too, stops adding up a candidate once it exceeds the best so far, which only cuts
  // losing candidates short; once one costs nothing, none after it can win.
  const auto consider = [&](unsigned char type, auto predict) {
    if (bestSum == 0) return;
    const std::size_t sum = applyFilter(type, row, previous, trial, predict, bestSum);
    if (sum != kLost) {
      bestSum = sum;
      std::swap(best, trial);
    }
  };
  if (allowed & kFilterNone) consider(0, PredictNone{});
  // With only one filter allowed libpng takes it without scoring; scoring changes nothing then.
  if (allowed & kFilterSub) consider(1, PredictSub{});
  if (allowed & kFilterUp) consider(2, PredictUp{});
  if (allowed & kFilterAverage) consider(3, PredictAverage{});
  if (allowed & kFilterPaeth) consider(4, PredictPaeth{});
  if (best != out) std::copy(best, best + row.size() + 1, out);
}

}  // namespace

unsigned filtersFor(std::size_t width, std::size_t height) {
  unsigned filters = kFilterNone | kFilterSub | kFilterUp | kFilterAverage | kFilterPaeth;
  if (height == 1) filters &= ~(kFilterUp | kFilterAverage | kFilterPaeth);
  if (width == 1) filters &= ~(kFilterSub | kFilterAverage | kFilterPaeth);
  return filters;
}

void toRgba(std::span<const int> pixels, unsigned char* out) { callWide<toRgbaBody>(pixels, out); }

void filterRow(std::span<const unsigned char> row, const unsigned char* previous, unsigned allowed,
               unsigned char* out, unsigned char* scratch) {
  callWide<filterRowBody>(row, previous, allowed, out, scratch);
}

}  // namespace edgewick::png
