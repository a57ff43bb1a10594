#include "deflate/codes.h"

#include <algorithm>

namespace edgewick::deflate {
namespace {

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<unsigned char, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<unsigned char, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                          4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                          9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

}  // namespace

std::uint32_t entryFor(unsigned symbol, unsigned bits, Alphabet alphabet) {
  switch (alphabet) {
    case Alphabet::kLengths:
      return entry(bits, 0, kLiteral, symbol);
    case Alphabet::kDistances:
      if (symbol >= kDistanceLimit) return entry(bits, 0, kInvalid, 0);
      return entry(bits, kDistanceExtra[symbol], kLength, kDistanceBase[symbol]);
    case Alphabet::kLiterals:
      break;
  }
  if (symbol < kEndOfBlock) return entry(bits, 0, kLiteral, symbol);
  if (symbol == kEndOfBlock) return entry(bits, 0, kEnd, 0);
  if (symbol >= kLiteralLimit) return entry(bits, 0, kInvalid, 0);
  return entry(bits, kLengthExtra[symbol - 257], kLength, kLengthBase[symbol - 257]);
}

Shape build(Code& code, std::span<const unsigned char> lengths, Alphabet alphabet) {
  Shape shape;
  code.counts.fill(0);
  for (const unsigned char length : lengths) ++code.counts[length];
  code.counts[0] = 0;
  int left = 1;
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    left = 2 * left - code.counts[bits];
    if (left < 0) shape.overSubscribed = true;
    if (code.counts[bits] != 0) shape.longest = bits;
    shape.used += code.counts[bits];
  }
  shape.complete = left == 0;
  if (shape.overSubscribed) return shape;
  std::array<std::uint16_t, kMaxCodeBits + 2> offsets{};
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    offsets[bits + 1] = static_cast<std::uint16_t>(offsets[bits] + code.counts[bits]);
  }
  code.table.fill(0);
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned bits = lengths[symbol];
    if (bits == 0) continue;
    const std::uint16_t index = offsets[bits]++;
    code.symbols[index] = static_cast<std::uint16_t>(symbol);
  }
  // Canonical codes in order; each fills the entries whose low bits are its code, reversed into
  // the order the stream gives its bits.
  unsigned next = 0;
  std::size_t index = 0;
  for (unsigned bits = 1; bits <= kTableBits; ++bits) {
    for (unsigned n = 0; n < code.counts[bits]; ++n, ++next, ++index) {
      unsigned r = 0;
      for (unsigned i = 0; i < bits; ++i) r |= ((next >> i) & 1u) << (bits - 1 - i);
      const std::uint32_t e = entryFor(code.symbols[index], bits, alphabet);
      for (std::size_t at = r; at < code.table.size(); at += std::size_t{1} << bits) {
        code.table[at] = e;
      }
    }
    next <<= 1;
  }
  return shape;
}

// As zlib's puff.c decodes: the first code of each length in turn. 0 where `bits` hold no code
// of the `available` bits there are.
std::uint32_t decodeSlowly(const Code& code, std::uint64_t bits, unsigned available,
                           Alphabet alphabet) {
  unsigned value = 0;
  unsigned first = 0;
  unsigned index = 0;
  for (unsigned length = 1; length <= kMaxCodeBits && length <= available; ++length) {
    value |= static_cast<unsigned>((bits >> (length - 1)) & 1);
    const unsigned count = code.counts[length];
    if (value - first < count)
      return entryFor(code.symbols[index + value - first], length, alphabet);
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return 0;
}

const Code& fixedLiterals() {
  static const Code code = [] {
    Code built;
    std::array<unsigned char, 288> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    build(built, lengths, Alphabet::kLiterals);
    return built;
  }();
  return code;
}

const Code& fixedDistances() {
  static const Code code = [] {
    Code built;
    std::array<unsigned char, 32> lengths{};
    lengths.fill(5);
    build(built, lengths, Alphabet::kDistances);
    return built;
  }();
  return code;
}

}  // namespace edgewick::deflate
