/*
 * Turns literal and match tokens into a raw DEFLATE stream of blocks with dynamic Huffman codes.
 * Each block is gone through twice: once to count its symbols, from which the code lengths and
 * codes are made, and once to write the tokens with them, after a header that describes the codes.
 * One bit writer serves all the blocks, since a block may begin in the middle of a byte, and its
 * last partial byte reaches the output only when the writer is destroyed.
 */
#include "match_trial_coder.h"

#include <algorithm>
#include <array>

#include "deflate/codes.h"
#include "deflate/huffman_lengths.h"

namespace edgewick::bench {
namespace {

using deflate::kDistanceBase;
using deflate::kDistanceExtra;
using deflate::kLengthBase;
using deflate::kLengthExtra;
using deflate::kLengthOrder;

// Lookup from a match length or distance straight to its symbol, counted from 0. The arrays are
// indexed by the value itself, up to 258 and 32768, hence the one extra entry.
struct Symbols {
  std::array<unsigned char, 259> ofLength{};
  std::array<unsigned char, 32769> ofDistance{};
  Symbols() {
    for (unsigned s = 0; s < 29; ++s) {
      for (unsigned l = kLengthBase[s]; l < kLengthBase[s] + (1u << kLengthExtra[s]) && l <= 258;
           ++l) {
        ofLength[l] = static_cast<unsigned char>(s);
      }
    }
    // The range of the symbol before, 227 with five extra bits, also reaches 258, but DEFLATE
    // gives that length a symbol of its own without extra bits.
    ofLength[258] = 28;
    for (unsigned s = 0; s < 30; ++s) {
      for (unsigned d = kDistanceBase[s]; d < kDistanceBase[s] + (1u << kDistanceExtra[s]); ++d) {
        ofDistance[d] = static_cast<unsigned char>(s);
      }
    }
  }
};
const Symbols kSymbols;

class BitWriter {
 public:
  explicit BitWriter(std::vector<unsigned char>& out) : out_(out) {}
  // Pads the last byte with zero bits.
  ~BitWriter() {
    while (filled_ > 0) {
      out_.push_back(static_cast<unsigned char>(pending_));
      pending_ >>= 8;
      filled_ = filled_ > 8 ? filled_ - 8 : 0;
    }
  }
  // Packs the lowest bit first. The value must have no bits above count, or they would spill into
  // what follows; a count of 0 with a value of 0 writes nothing. Putting 1 in one bit and then 2
  // in two bits gives binary 101.
  void put(std::uint32_t value, unsigned count) {
    pending_ |= std::uint64_t{value} << filled_;
    filled_ += count;
    while (filled_ >= 8) {
      out_.push_back(static_cast<unsigned char>(pending_));
      pending_ >>= 8;
      filled_ -= 8;
    }
  }

 private:
  std::vector<unsigned char>& out_;
  std::uint64_t pending_ = 0;
  unsigned filled_ = 0;
};

// The codes go to put unchanged, lowest bit first, so they must already be in the reversed bit
// order that DEFLATE needs.
template <std::size_t N>
std::array<std::uint16_t, N> codesOf(const std::array<unsigned char, N>& lengths) {
  std::array<std::uint16_t, N> codes{};
  deflate::canonicalCodes(lengths, codes);
  return codes;
}

// One symbol of the coded length table: 0 to 15 is a length itself, 16 repeats the previous
// length, and 17 and 18 are runs of zeros. The extra field is the repeat count less the symbol's
// minimum.
struct Run {
  unsigned char symbol;
  unsigned char extra;
};

std::vector<Run> runsOf(std::span<const unsigned char> lengths) {
  std::vector<Run> runs;
  std::size_t at = 0;
  while (at < lengths.size()) {
    const unsigned char length = lengths[at];
    std::size_t run = 1;
    while (at + run < lengths.size() && lengths[at + run] == length) ++run;
    at += run;
    if (length == 0) {
      // 140 zeros become one symbol 18 for 138 of them and two plain zeros.
      while (run >= 11) {
        const std::size_t taken = std::min<std::size_t>(run, 138);
        runs.push_back({18, static_cast<unsigned char>(taken - 11)});
        run -= taken;
      }
      if (run >= 3) {
        runs.push_back({17, static_cast<unsigned char>(run - 3)});
        run = 0;
      }
    } else {
      // Symbol 16 repeats what came before, so the length is sent once first: nine 5s become a 5,
      // a repeat of six and two more 5s.
      runs.push_back({length, 0});
      --run;
      while (run >= 3) {
        const std::size_t taken = std::min<std::size_t>(run, 6);
        runs.push_back({16, static_cast<unsigned char>(taken - 3)});
        run -= taken;
      }
    }
    for (; run > 0; --run) runs.push_back({length, 0});
  }
  return runs;
}

void codeBlock(std::span<const Token> tokens, bool final, BitWriter& out) {
  std::array<std::uint32_t, 286> literalCounts{};
  std::array<std::uint32_t, 30> distanceCounts{};
  for (const Token& t : tokens) {
    if (t.length == 0) {
      ++literalCounts[t.value];
    } else {
      ++literalCounts[257u + kSymbols.ofLength[t.length]];
      ++distanceCounts[kSymbols.ofDistance[t.value]];
    }
  }
  // The end-of-block symbol, written once after the tokens.
  literalCounts[256] = 1;
  std::array<unsigned char, 286> literalLengths{};
  std::array<unsigned char, 30> distanceLengths{};
  deflate::huffmanLengths(literalCounts, 15, literalLengths);
  deflate::huffmanLengths(distanceCounts, 15, distanceLengths);
  const auto literalCodes = codesOf(literalLengths);
  const auto distanceCodes = codesOf(distanceLengths);
  // Trailing unused symbols are left off, but the header cannot state fewer than 257 literal
  // lengths or one distance length.
  std::size_t literalsSent = 286;
  while (literalsSent > 257 && literalLengths[literalsSent - 1] == 0) --literalsSent;
  std::size_t distancesSent = 30;
  while (distancesSent > 1 && distanceLengths[distancesSent - 1] == 0) --distancesSent;
  // Both tables are run-length coded as one sequence, so a run may cross from one into the other,
  // as the format allows.
  std::vector<unsigned char> lengths(literalLengths.begin(), literalLengths.begin() + literalsSent);
  lengths.insert(lengths.end(), distanceLengths.begin(), distanceLengths.begin() + distancesSent);
  const std::vector<Run> runs = runsOf(lengths);
  std::array<std::uint32_t, 19> runCounts{};
  for (const Run& r : runs) ++runCounts[r.symbol];
  std::array<unsigned char, 19> runLengths{};
  // At most 7, because these lengths are themselves sent in three bits.
  deflate::huffmanLengths(runCounts, 7, runLengths);
  const auto runCodes = codesOf(runLengths);
  std::size_t runLengthsSent = 19;
  while (runLengthsSent > 4 && runLengths[kLengthOrder[runLengthsSent - 1]] == 0) --runLengthsSent;

  out.put(final ? 1 : 0, 1);
  // Block type 2, dynamic Huffman codes.
  out.put(2, 2);
  out.put(static_cast<std::uint32_t>(literalsSent - 257), 5);
  out.put(static_cast<std::uint32_t>(distancesSent - 1), 5);
  out.put(static_cast<std::uint32_t>(runLengthsSent - 4), 4);
  for (std::size_t i = 0; i < runLengthsSent; ++i) out.put(runLengths[kLengthOrder[i]], 3);
  for (const Run& r : runs) {
    out.put(runCodes[r.symbol], runLengths[r.symbol]);
    if (r.symbol >= 16) out.put(r.extra, r.symbol == 16 ? 2 : r.symbol == 17 ? 3 : 7);
  }
  for (const Token& t : tokens) {
    if (t.length == 0) {
      out.put(literalCodes[t.value], literalLengths[t.value]);
      continue;
    }
    const unsigned l = kSymbols.ofLength[t.length];
    out.put(literalCodes[257 + l], literalLengths[257 + l]);
    // A length of 20 has base 19, so it sends 1 in two extra bits; a distance of 401 has base 385
    // and sends 16 in seven.
    out.put(t.length - kLengthBase[l], kLengthExtra[l]);
    const unsigned d = kSymbols.ofDistance[t.value];
    out.put(distanceCodes[d], distanceLengths[d]);
    out.put(t.value - kDistanceBase[d], kDistanceExtra[d]);
  }
  out.put(literalCodes[256], literalLengths[256]);
}

}  // namespace

// Only the last block is marked final. An empty token list still gives one block, as a stream
// needs a final one. blockTokens must not be 0, or the loop would never advance.
void codeTokens(std::span<const Token> tokens, std::size_t blockTokens,
                std::vector<unsigned char>& out) {
  BitWriter writer(out);
  std::size_t at = 0;
  do {
    const std::size_t count = std::min(blockTokens, tokens.size() - at);
    codeBlock(tokens.subspan(at, count), at + count == tokens.size(), writer);
    at += count;
  } while (at < tokens.size());
}

}  // namespace edgewick::bench
