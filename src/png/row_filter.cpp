#include "row_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

namespace edgewick::png {
namespace {

constexpr std::size_t kBytesPerPixel = 4;

// A filtered byte's cost in libpng's heuristic: its distance from zero read as a signed byte.
inline std::size_t cost(unsigned char v) { return v < 128 ? v : 256u - v; }

inline unsigned char paethPredictor(int a, int b, int c) {
  const int p = b - c;
  const int q = a - c;
  const int pa = std::abs(p);
  const int pb = std::abs(q);
  const int pc = std::abs(p + q);
  return static_cast<unsigned char>((pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c);
}

// Writes the filtered row after its type byte. The first pixel has no left neighbour, so the
// rest of the row runs without a branch and vectorises.
template <typename Predict>
void applyFilter(unsigned char type, std::span<const unsigned char> row,
                 const unsigned char* previous, unsigned char* out, Predict predict) {
  out[0] = type;
  const std::size_t size = row.size();
  const std::size_t head = std::min(size, kBytesPerPixel);
  for (std::size_t i = 0; i < head; ++i) {
    out[i + 1] = static_cast<unsigned char>(row[i] - predict(0u, unsigned{previous[i]}, 0u));
  }
  for (std::size_t i = kBytesPerPixel; i < size; ++i) {
    out[i + 1] = static_cast<unsigned char>(
        row[i] - predict(unsigned{row[i - kBytesPerPixel]}, unsigned{previous[i]},
                         unsigned{previous[i - kBytesPerPixel]}));
  }
}

std::size_t costOf(const unsigned char* bytes, std::size_t size) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += cost(bytes[i]);
  return sum;
}

}  // namespace

unsigned filtersFor(std::size_t width, std::size_t height) {
  unsigned filters = kFilterNone | kFilterSub | kFilterUp | kFilterAverage | kFilterPaeth;
  if (height == 1) filters &= ~(kFilterUp | kFilterAverage | kFilterPaeth);
  if (width == 1) filters &= ~(kFilterSub | kFilterAverage | kFilterPaeth);
  return filters;
}

void toRgba(std::span<const int> pixels, unsigned char* out) {
  for (const int pixel : pixels) {
    const auto value = static_cast<std::uint32_t>(pixel);
    const std::uint32_t alpha = (value >> 24) & 0x7F;
    out[0] = static_cast<unsigned char>(value >> 16);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value);
    // 0 (opaque) .. 127 (transparent) to 255 .. 0, the top bit repeated as the lowest.
    out[3] = static_cast<unsigned char>(255 - ((alpha << 1) + (alpha >> 6)));
    out += kBytesPerPixel;
  }
}

void filterRow(std::span<const unsigned char> row, const unsigned char* previous, unsigned allowed,
               unsigned char* out, unsigned char* scratch) {
  // `best` holds the winner so far; candidates are written to the other buffer and swapped in.
  unsigned char* best = out;
  unsigned char* trial = scratch;
  std::size_t bestSum = std::numeric_limits<std::size_t>::max();
  // libpng stops adding up a candidate once it exceeds the best so far; that only cuts losing
  // candidates short, so adding up every byte chooses the same filter.
  const auto consider = [&](unsigned char type, auto predict) {
    applyFilter(type, row, previous, trial, predict);
    const std::size_t sum = costOf(trial + 1, row.size());
    if (sum < bestSum) {
      bestSum = sum;
      std::swap(best, trial);
    }
  };
  if (allowed & kFilterNone) {
    consider(0, [](unsigned, unsigned, unsigned) { return 0u; });
  }
  // With only one filter allowed libpng takes it without scoring; scoring changes nothing then.
  if (allowed & kFilterSub) {
    consider(1, [](unsigned left, unsigned, unsigned) { return left; });
  }
  if (allowed & kFilterUp) {
    consider(2, [](unsigned, unsigned up, unsigned) { return up; });
  }
  if (allowed & kFilterAverage) {
    consider(3, [](unsigned left, unsigned up, unsigned) { return (left + up) / 2; });
  }
  if (allowed & kFilterPaeth) {
    consider(4, [](unsigned left, unsigned up, unsigned upLeft) {
      return unsigned{
          paethPredictor(static_cast<int>(left), static_cast<int>(up), static_cast<int>(upLeft))};
    });
  }
  if (best != out) std::copy(best, best + row.size() + 1, out);
}

}  // namespace edgewick::png
