#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace edgewick::test {

// Deflate streams of a chosen shape, for holding an inflater's verdicts against zlib's: blocks
// of every type, codes complete, incomplete or over-subscribed, and symbols no code should hold.
struct DeflateToken {
  enum class Kind { kLiteral, kMatch, kLiteralSymbol, kDistanceSymbol };
  Kind kind = Kind::kLiteral;
  unsigned value = 0;     // the literal, the match's length, or the raw symbol
  unsigned distance = 1;  // of a match
};

struct DeflateBlock {
  unsigned type = 2;  // 0 stored, 1 fixed, 2 dynamic, 3 the reserved type
  bool final = true;
  // Dynamic: the literal/length code's lengths (257 to 288 of them), the distance code's (1 to
  // 32), and the code-length code's, by symbol (empty: made from what the lengths use).
  std::vector<unsigned char> literalLengths;
  std::vector<unsigned char> distanceLengths;
  std::vector<unsigned char> codeLengthLengths;
  bool repeats = true;         // the lengths written with the repeat codes where they can be
  bool repeatFirst = false;    // the lengths open with a repeat of the length before them
  bool repeatPastEnd = false;  // the last length is written as a run of ten zeros
  // Coded blocks: the symbols before the end-of-block code.
  std::vector<DeflateToken> tokens;
  bool endOfBlock = true;
  // Stored: the bytes, and whether NLEN is not LEN's complement.
  std::vector<unsigned char> stored;
  bool badComplement = false;
};

// The raw deflate stream of the blocks, each symbol written with the canonical code of its
// lengths, whatever they are; a symbol without a code is left out.
std::vector<unsigned char> deflateOf(std::span<const DeflateBlock> blocks);

// How many bytes the blocks' literals, matches and stored bytes stand for.
std::size_t bytesOf(std::span<const DeflateBlock> blocks);

// The lengths of a complete code for symbols used as often as `counts` say (limit 15 bits).
std::vector<unsigned char> completeLengths(std::span<const std::uint32_t> counts);

// A dynamic block's lengths made complete for what its tokens use.
void fitCodes(DeflateBlock& block);

// One stream of each shape that matters to a verdict, every byte it stands for a zero (so that
// it can be the start of an image's rows), for tables and seeds.
struct NamedShape {
  const char* name;
  std::vector<DeflateBlock> blocks;
};
std::vector<NamedShape> deflateShapes();

// Blocks chosen by a fuzzer's bytes: every shape above, with sound codes most of the time.
std::vector<DeflateBlock> blocksFromChoices(std::span<const std::uint8_t> choices);

// `raw` as a zlib stream with the header for a window of 2^(8 + windowCode) bytes and its
// Adler-32 of `inflated`.
std::vector<unsigned char> zlibStreamOf(std::span<const unsigned char> raw,
                                        std::span<const unsigned char> inflated,
                                        unsigned windowCode = 7);

}  // namespace edgewick::test
