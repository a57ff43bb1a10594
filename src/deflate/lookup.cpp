#include "deflate/lookup.h"

#include <algorithm>

#include "deflate/codes.h"

namespace edgewick::deflate {
namespace {

constexpr std::size_t kEntries = std::size_t{1} << kLookupBits;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<unsigned char, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<unsigned char, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                          4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                          9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A code no longer than the table's bits: its symbol, length, and its bits in stream order.
struct Coded {
  std::uint16_t symbol;
  std::uint16_t bits;
  std::uint32_t reversed;
};

// The codes `lengths` make that fit the table, shortest first; the count of them.
std::size_t shortCodes(std::span<const unsigned char> lengths, std::span<Coded> out) {
  std::array<unsigned, kMaxCodeBits + 1> counts{};
  for (const unsigned char length : lengths) ++counts[length];
  counts[0] = 0;
  std::array<unsigned, kMaxCodeBits + 2> next{};    // canonical: each length's first code
  std::array<std::size_t, kLookupBits + 2> slot{};  // where each length's codes go in `out`
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    next[bits + 1] = (next[bits] + counts[bits]) << 1;
    if (bits <= kLookupBits) slot[bits + 1] = slot[bits] + counts[bits];
  }
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned bits = lengths[symbol];
    if (bits == 0) continue;
    const unsigned code = next[bits]++;
    if (bits > kLookupBits) continue;
    std::uint32_t reversed = 0;
    for (unsigned i = 0; i < bits; ++i) reversed |= ((code >> i) & 1u) << (bits - 1 - i);
    out[slot[bits]++] =
        Coded{static_cast<std::uint16_t>(symbol), static_cast<std::uint16_t>(bits), reversed};
  }
  return slot[kLookupBits + 1];
}

// Every entry whose low `bits` bits are `pattern`.
void fill(Lookup& lookup, std::uint32_t pattern, unsigned bits, std::uint32_t e) {
  for (std::size_t at = pattern; at < kEntries; at += std::size_t{1} << bits) lookup.table[at] = e;
}

}  // namespace

const std::array<std::uint32_t, 32> kDistanceBases = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};

void buildLookup(Lookup& lookup, std::span<const unsigned char> literalLengths,
                 std::span<const unsigned char> distanceLengths) {
  std::array<Coded, 288> literals{};
  std::array<Coded, 32> distances{};
  const std::size_t literalCount = shortCodes(literalLengths, literals);
  const std::size_t distanceCount = shortCodes(distanceLengths, distances);
  // Literals alone, shortest first, for the second of a pair.
  std::array<Coded, 256> plain{};
  std::size_t plainCount = 0;
  for (std::size_t i = 0; i < literalCount; ++i) {
    if (literals[i].symbol < kEndOfBlock) plain[plainCount++] = literals[i];
  }

  lookup.table.fill(kSlow);
  for (std::size_t i = 0; i < literalCount; ++i) {
    const Coded& first = literals[i];
    if (first.symbol < kEndOfBlock) {
      fill(lookup, first.reversed, first.bits, lookupEntry(first.bits, 0, 1, kNoDistance));
      for (std::size_t j = 0; j < plainCount && first.bits + plain[j].bits <= kLookupBits; ++j) {
        const unsigned bits = first.bits + plain[j].bits;
        fill(lookup, first.reversed | (plain[j].reversed << first.bits), bits,
             lookupEntry(bits, 0, 2, kNoDistance));
      }
      continue;
    }
    if (first.symbol <= kEndOfBlock || first.symbol >= kLiteralLimit) continue;
    const unsigned extra = kLengthExtra[first.symbol - 257u];
    const unsigned lengthBits = first.bits + extra;
    if (lengthBits >= kLookupBits) continue;
    for (std::uint32_t value = 0; value < (1u << extra); ++value) {
      const std::uint32_t prefix = first.reversed | (value << first.bits);
      const unsigned length = kLengthBase[first.symbol - 257u] + value;
      for (std::size_t d = 0; d < distanceCount && lengthBits + distances[d].bits <= kLookupBits;
           ++d) {
        const unsigned symbol = distances[d].symbol;
        if (symbol >= kDistanceLimit) continue;
        const unsigned bits = lengthBits + distances[d].bits;
        fill(lookup, prefix | (distances[d].reversed << lengthBits), bits,
             lookupEntry(bits + kDistanceExtra[symbol], kDistanceExtra[symbol], length, symbol));
      }
    }
  }
}

const Lookup& fixedLookup() {
  static const Lookup lookup = [] {
    Lookup built;
    std::array<unsigned char, 288> literals{};
    std::fill(literals.begin(), literals.begin() + 144, 8);
    std::fill(literals.begin() + 144, literals.begin() + 256, 9);
    std::fill(literals.begin() + 256, literals.begin() + 280, 7);
    std::fill(literals.begin() + 280, literals.end(), 8);
    std::array<unsigned char, 32> distances{};
    distances.fill(5);
    buildLookup(built, literals, distances);
    return built;
  }();
  return lookup;
}

}  // namespace edgewick::deflate
