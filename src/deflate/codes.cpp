/*
 * Turns lists of code lengths into canonical Huffman codes and decoding tables. build() counts the
 * lengths, stops at an over-subscribed set, sorts the symbols and fills the table from
 * canonicalCodes() and entryFor(). decodeSlowly() reads just the counts and sorted symbols that
 * build() leaves, and also gets its result from entryFor(), so both routes give a symbol the same
 * meaning. The fixed codes are built on first use and then shared.
 */
#include "deflate/codes.h"

#include <algorithm>

namespace edgewick::deflate {

std::uint32_t entryFor(unsigned symbol, unsigned bits, Alphabet alphabet) {
  switch (alphabet) {
    case Alphabet::kLengths:
      return entry(bits, 0, kLiteral, symbol);
    case Alphabet::kDistances:
      // The fixed code gives symbols 30 and 31 codes too, but the base and extra tables end at 29.
      if (symbol >= kDistanceLimit) return entry(bits, 0, kInvalid, 0);
      return entry(bits, kDistanceExtra[symbol], kLength, kDistanceBase[symbol]);
    case Alphabet::kLiterals:
      break;
  }
  if (symbol < kEndOfBlock) return entry(bits, 0, kLiteral, symbol);
  if (symbol == kEndOfBlock) return entry(bits, 0, kEnd, 0);
  // Keeps symbol - 257 within the 29 table entries: 285 reads index 28, while 286 and 287 become
  // invalid.
  if (symbol >= kLiteralLimit) return entry(bits, 0, kInvalid, 0);
  return entry(bits, kLengthExtra[symbol - 257], kLength, kLengthBase[symbol - 257]);
}

void canonicalCodes(std::span<const unsigned char> lengths, std::span<std::uint16_t> codes) {
  std::array<unsigned, kMaxCodeBits + 1> counts{};
  for (const unsigned char length : lengths) ++counts[length];
  // Symbols without a code must not push up the first code of length 1.
  counts[0] = 0;
  std::array<unsigned, kMaxCodeBits + 1> next{};  // each length's first code
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    // Lengths 2, 1, 3, 3 give first codes 0, 2 and 6, hence the codes 10, 0, 110 and 111.
    next[bits] = (next[bits - 1] + counts[bits - 1]) << 1;
  }
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned bits = lengths[symbol];
    const unsigned code = bits == 0 ? 0 : next[bits]++;
    unsigned reversed = 0;
    for (unsigned i = 0; i < bits; ++i) reversed |= ((code >> i) & 1u) << (bits - 1 - i);
    codes[symbol] = static_cast<std::uint16_t>(reversed);
  }
}

Shape build(Code& code, std::span<const unsigned char> lengths, Alphabet alphabet) {
  Shape shape;
  code.counts.fill(0);
  for (const unsigned char length : lengths) ++code.counts[length];
  code.counts[0] = 0;
  int left = 1;
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    // Codes of this length still free: lengths 1, 2, 2 leave 1, then 0, which is complete. Once
    // negative it stays negative.
    left = 2 * left - code.counts[bits];
    if (left < 0) shape.overSubscribed = true;
    if (code.counts[bits] != 0) shape.longest = bits;
    shape.used += code.counts[bits];
  }
  shape.complete = left == 0;
  if (shape.overSubscribed) return shape;
  // Where each length's symbols start; equal lengths keep symbol order, which decodeSlowly()
  // relies on.
  std::array<std::uint16_t, kMaxCodeBits + 2> offsets{};
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    offsets[bits + 1] = static_cast<std::uint16_t>(offsets[bits] + code.counts[bits]);
  }
  // Entries no short code fills must stay 0, the sign to decode bit by bit.
  code.table.fill(0);
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned bits = lengths[symbol];
    if (bits == 0) continue;
    const std::uint16_t index = offsets[bits]++;
    code.symbols[index] = static_cast<std::uint16_t>(symbol);
  }
  // Each short code fills the entries whose low bits are that code.
  decltype(Code::symbols) codes;  // as many as any alphabet has
  canonicalCodes(lengths, std::span{codes}.first(lengths.size()));
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned bits = lengths[symbol];
    if (bits == 0 || bits > kTableBits) continue;
    const std::uint32_t e = entryFor(static_cast<unsigned>(symbol), bits, alphabet);
    // The bits above the code may be anything: a 3-bit code reversed to 3 fills 3, 11, 19 and so
    // on, 128 entries.
    for (std::size_t at = codes[symbol]; at < code.table.size(); at += std::size_t{1} << bits) {
      code.table[at] = e;
    }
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
    // value never falls below first here, so the unsigned difference is the code's rank within its
    // length.
    if (value - first < count)
      return entryFor(code.symbols[index + value - first], length, alphabet);
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return 0;
}

std::array<unsigned char, 288> fixedLiteralLengths() {
  std::array<unsigned char, 288> lengths{};
  std::fill(lengths.begin(), lengths.begin() + 144, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  std::fill(lengths.begin() + 280, lengths.end(), 8);
  return lengths;
}

const Code& fixedLiterals() {
  static const Code code = [] {
    Code built{};
    build(built, fixedLiteralLengths(), Alphabet::kLiterals);
    return built;
  }();
  return code;
}

const Code& fixedDistances() {
  static const Code code = [] {
    Code built{};
    build(built, fixedDistanceLengths(), Alphabet::kDistances);
    return built;
  }();
  return code;
}

}  // namespace edgewick::deflate
