/*
 * Builds the table that tells a symbol walk what the next kLookupBits bits hold. buildLookup() has
 * shortCodes() sort the codes that fit by length, then writes entries from the least specific to
 * the most: kSlow everywhere, then a lone literal or length, then literal pairs and lengths with
 * their distance. That order matters, because each later fill overwrites part of an earlier one.
 * fixedLookup() keeps one such table for the fixed codes.
 */
#include "deflate/lookup.h"

#include <algorithm>

#include "deflate/codes.h"

namespace edgewick::deflate {
namespace {

constexpr std::size_t kEntries = std::size_t{1} << kLookupBits;

// A code no longer than the table's bits: its symbol, length, and its bits in stream order.
struct Coded {
  std::uint16_t symbol;
  std::uint16_t bits;
  std::uint32_t reversed;
};

// The codes `lengths` make that fit the table, shortest first; the count of them.
std::size_t shortCodes(std::span<const unsigned char> lengths, std::span<Coded> out) {
  std::array<std::uint16_t, 288> codes;
  canonicalCodes(lengths, std::span{codes}.first(lengths.size()));
  const auto fits = [](unsigned bits) { return bits != 0 && bits <= kLookupBits; };
  // A counting sort. Lengths {2, 1, 2} count one code in slot[2] and two in slot[3]; the running
  // sums then leave slot[1] = 0 and slot[2] = 1 as the first places for one-bit and two-bit codes.
  // The last slot is no length's write position, so it still holds the total at the end.
  std::array<std::size_t, kLookupBits + 2> slot{};  // where each length's codes go in `out`
  for (const unsigned char bits : lengths) {
    if (fits(bits)) ++slot[bits + 1u];
  }
  for (unsigned bits = 1; bits <= kLookupBits; ++bits) slot[bits + 1] += slot[bits];
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned bits = lengths[symbol];
    if (!fits(bits)) continue;
    out[slot[bits]++] =
        Coded{static_cast<std::uint16_t>(symbol), static_cast<std::uint16_t>(bits), codes[symbol]};
  }
  return slot[kLookupBits + 1];
}

// Every entry whose low `bits` bits are `pattern`.
void fill(Lookup& lookup, std::uint32_t pattern, unsigned bits, std::uint32_t e) {
  // The index bits above the pattern belong to whatever follows it, so every value of them gets
  // the entry: an 11-bit pattern 5 fills 5, 2053, 4101 and 6149.
  for (std::size_t at = pattern; at < kEntries; at += std::size_t{1} << bits) lookup.table[at] = e;
}

}  // namespace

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
      // `plain` is sorted by length, so the first literal that does not fit ends the search.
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
    // Not even a one-bit distance code would fit after this, so these patterns stay kSlow.
    if (lengthBits >= kLookupBits) continue;
    for (std::uint32_t value = 0; value < (1u << extra); ++value) {
      const std::uint32_t prefix = first.reversed | (value << first.bits);
      const unsigned length = kLengthBase[first.symbol - 257u] + value;
      fill(lookup, prefix, lengthBits, lookupEntry(lengthBits, 0, length, 0) | kLengthOnly);
      for (std::size_t d = 0; d < distanceCount && lengthBits + distances[d].bits <= kLookupBits;
           ++d) {
        const unsigned symbol = distances[d].symbol;
        // Patterns of these symbols keep the kLengthOnly entry written above.
        if (symbol >= kDistanceLimit) continue;
        const unsigned bits = lengthBits + distances[d].bits;
        // The distance's extra bits count as taken but are not in the pattern, so an entry may
        // take more bits than the look covers.
        fill(lookup, prefix | (distances[d].reversed << lengthBits), bits,
             lookupEntry(bits + kDistanceExtra[symbol], kDistanceExtra[symbol], length, symbol));
      }
    }
  }
}

const Lookup& fixedLookup() {
  // Built on the first call; concurrent first callers wait for that one build.
  static const Lookup lookup = [] {
    Lookup built{};
    buildLookup(built, fixedLiteralLengths(), fixedDistanceLengths());
    return built;
  }();
  return lookup;
}

}  // namespace edgewick::deflate
