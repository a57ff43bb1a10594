#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "deflate/codes.h"

// The walker's hot table: what the next kLookupBits bits of a coded block stand for, as far as
// it matters to a walk that writes nothing out: how many bits go, how many bytes they stand for,
// and a distance to hold against the output so far. One look takes a literal, two literals, or a
// length with its extra bits and its distance code (the distance's extra bits are read beside it),
// so that literals and matches take the same branch-free path; a length whose distance code does
// not fit is marked kLengthOnly. Everything else (the end of the block, longer codes, bits that
// are no code) is marked kSlow and walked a symbol at a time.
namespace edgewick::deflate {

inline constexpr unsigned kLookupBits = 13;
inline constexpr std::uint32_t kSlow = std::uint32_t{1} << 31;
// A length and its extra bits whose distance code does not fit the look: the distance is looked
// up in the distance code's own table.
inline constexpr std::uint32_t kLengthOnly = std::uint32_t{1} << 30;
// The distance symbol of an entry that has none: its base is 0.
inline constexpr unsigned kNoDistance = 30;

// An entry: bits taken, the distance's extra bits among them (the last ones), bytes stood for,
// distance symbol.
constexpr std::uint32_t lookupEntry(unsigned bits, unsigned distanceExtra, unsigned produced,
                                    unsigned distanceSymbol) {
  return bits | (distanceExtra << 6) | (produced << 10) | (distanceSymbol << 19);
}
constexpr unsigned takenOf(std::uint32_t e) { return e & 0x3F; }
constexpr unsigned distanceExtraOf(std::uint32_t e) { return (e >> 6) & 0xF; }
constexpr unsigned producedOf(std::uint32_t e) { return (e >> 10) & 0x1FF; }
constexpr unsigned distanceSymbolOf(std::uint32_t e) { return (e >> 19) & 0x1F; }

// Each distance symbol's base, kNoDistance's 0.
inline constexpr std::array<std::uint32_t, 32> kDistanceBases = [] {
  std::array<std::uint32_t, 32> bases{};
  for (std::size_t symbol = 0; symbol < kDistanceBase.size(); ++symbol) {
    bases[symbol] = kDistanceBase[symbol];
  }
  return bases;
}();

// Left unset until built, which fills it all.
struct Lookup {
  std::array<std::uint32_t, std::size_t{1} << kLookupBits> table;
};

// Fills `lookup` for a block whose codes have these lengths, which must make codes that are not
// over-subscribed.
void buildLookup(Lookup& lookup, std::span<const unsigned char> literalLengths,
                 std::span<const unsigned char> distanceLengths);

const Lookup& fixedLookup();

}  // namespace edgewick::deflate
