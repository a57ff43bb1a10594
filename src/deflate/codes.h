#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Deflate's Huffman codes: the canonical codes that code lengths give, and the walker's tables
// built from them, with what each entry stands for.
namespace edgewick::deflate {

inline constexpr unsigned kTableBits = 10;  // codes this long or shorter are found in one look
inline constexpr unsigned kMaxCodeBits = 15;
inline constexpr unsigned kEndOfBlock = 256;
inline constexpr unsigned kLiteralLimit =
    286;  // zlib refuses more literal/length codes, or symbols
inline constexpr unsigned kDistanceLimit = 30;  // the same for distances
inline constexpr std::array<unsigned char, 19> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
// Each length symbol's (257 + i) base and extra bits, and each distance symbol's.
inline constexpr std::array<std::uint16_t, 29> kLengthBase = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<unsigned char, 29> kLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<unsigned char, 30> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The lengths of the fixed codes' 288 literal/length and 32 distance codes.
std::array<unsigned char, 288> fixedLiteralLengths();
inline std::array<unsigned char, 32> fixedDistanceLengths() {
  std::array<unsigned char, 32> lengths{};
  lengths.fill(5);
  return lengths;
}

// The canonical code of each symbol of `lengths` (none longer than kMaxCodeBits, and not
// over-subscribed), bit-reversed into the order the stream sends its bits; 0 where a length is 0.
// `codes` holds as many as `lengths`.
void canonicalCodes(std::span<const unsigned char> lengths, std::span<std::uint16_t> codes);

// A table entry: the code's length, the extra bits after it, what it is and its base value. 0
// sends the decode bit by bit (a longer code, or no code at all).
enum Kind : std::uint32_t { kLiteral = 0, kLength = 1, kEnd = 2, kInvalid = 3 };
constexpr std::uint32_t entry(unsigned bits, unsigned extra, Kind kind, unsigned base) {
  return bits | (extra << 4) | (std::uint32_t{kind} << 8) | (std::uint32_t{base} << 16);
}
constexpr unsigned bitsOf(std::uint32_t e) { return e & 0xF; }
constexpr unsigned extraOf(std::uint32_t e) { return (e >> 4) & 0xF; }
constexpr Kind kindOf(std::uint32_t e) { return static_cast<Kind>((e >> 8) & 3); }
constexpr unsigned baseOf(std::uint32_t e) { return e >> 16; }

enum class Alphabet { kLiterals, kDistances, kLengths };

// A decoding table: the next kTableBits bits give an entry; longer codes are decoded bit by bit
// from the counts. Left unset until built, which writes all that is read: a walker is made for
// each compressed text, and most of its tables are never built.
struct Code {
  std::array<std::uint32_t, std::size_t{1} << kTableBits> table;
  std::array<std::uint16_t, 16> counts;
  std::array<std::uint16_t, 320> symbols;
};

// What building a code from its lengths found.
struct Shape {
  bool overSubscribed = false;
  bool complete = false;
  unsigned longest = 0;
  unsigned used = 0;  // codes with a length
};

// The entry for `symbol` of `alphabet`, its code `bits` long.
std::uint32_t entryFor(unsigned symbol, unsigned bits, Alphabet alphabet);

// Builds `code` from `lengths` (nothing but the shape where it is over-subscribed).
Shape build(Code& code, std::span<const unsigned char> lengths, Alphabet alphabet);

// As zlib's puff.c decodes: the first code of each length in turn. 0 where `bits` hold no code
// of the `available` bits there are.
std::uint32_t decodeSlowly(const Code& code, std::uint64_t bits, unsigned available,
                           Alphabet alphabet);

const Code& fixedLiterals();
const Code& fixedDistances();

}  // namespace edgewick::deflate
