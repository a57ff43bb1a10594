#include "deflate/literal_coding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "deflate/codes.h"
#include "deflate/huffman_lengths.h"

namespace edgewick::deflate {
namespace {

// zlib's Huffman-only coding ends a block after 16383 literals; stretches of about that size
// follow the data's changes closely enough for a header of 60 to 90 bytes.
constexpr std::size_t kBlockBytes = 16384;
constexpr std::size_t kSymbols = 257;  // the literals and the end of block: no lengths
constexpr unsigned kMaxLengthCodeBits = 7;
constexpr std::size_t kLengthCodes = 19;
// Two distance codes of one bit each, never used: some decoders want a complete distance code
// even in a block without matches, as zlib writes one.
constexpr std::size_t kDistanceLengths = 2;
constexpr std::size_t kLengths = kSymbols + kDistanceLengths;

// A code length, or a run of them in the code lengths' own alphabet (16: the last length again,
// 17 and 18: zeros), with its extra bits.
struct LengthSymbol {
  unsigned char symbol;
  unsigned char extra;
};

constexpr unsigned extraBitsOf(unsigned symbol) {
  return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
}

// One block's codes and its header, as a dynamic Huffman block carries it.
struct BlockCode {
  std::array<unsigned char, kSymbols> lengths{};
  std::array<std::uint16_t, kSymbols> codes{};  // bit-reversed, as deflate sends them
  std::array<LengthSymbol, kLengths> header{};
  std::size_t headerSymbols = 0;
  std::array<unsigned char, kLengthCodes> lengthCodeLengths{};
  std::array<std::uint16_t, kLengthCodes> lengthCodeCodes{};
  std::size_t lengthCodesSent = 4;
  std::uint64_t bits = 0;  // the whole block's
};

// The literal and distance code lengths as one sequence of lengths and runs.
void runLengthsOf(const std::array<unsigned char, kLengths>& lengths, BlockCode& code) {
  const auto add = [&](unsigned symbol, unsigned extra) {
    code.header[code.headerSymbols++] = {static_cast<unsigned char>(symbol),
                                         static_cast<unsigned char>(extra)};
  };
  // Runs are whole, so each differs from the one before and starts with its length itself.
  std::size_t at = 0;
  while (at < lengths.size()) {
    const unsigned length = lengths[at];
    std::size_t run = 1;
    while (at + run < lengths.size() && lengths[at + run] == length) ++run;
    at += run;
    if (length == 0) {
      while (run >= 11) {
        const std::size_t taken = std::min<std::size_t>(run, 138);
        add(18, static_cast<unsigned>(taken - 11));
        run -= taken;
      }
      if (run >= 3) {
        add(17, static_cast<unsigned>(run - 3));
        run = 0;
      }
    } else {
      add(length, 0);
      --run;
      while (run >= 3) {
        const std::size_t taken = std::min<std::size_t>(run, 6);
        add(16, static_cast<unsigned>(taken - 3));
        run -= taken;
      }
    }
    for (; run > 0; --run) add(length, 0);
  }
}

// The code lengths of the literals of these counts and one end of block.
std::array<unsigned char, kSymbols> literalLengths(const ByteCounts& counts) {
  std::array<std::uint32_t, kSymbols> symbolCounts{};
  for (std::size_t value = 0; value < counts.size(); ++value) {
    // A band is at most a row of libpng's widest, far below 4 GiB.
    symbolCounts[value] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(counts[value], std::numeric_limits<std::uint32_t>::max()));
  }
  symbolCounts[kEndOfBlock] = 1;
  std::array<unsigned char, kSymbols> lengths{};
  huffmanLengths(symbolCounts, kMaxCodeBits, lengths);
  return lengths;
}

BlockCode codeFor(std::span<const unsigned char> block) {
  const ByteCounts counts = countBytes(block);
  BlockCode code;
  code.lengths = literalLengths(counts);
  canonicalCodes(code.lengths, code.codes);

  std::array<unsigned char, kLengths> lengths{};
  std::copy(code.lengths.begin(), code.lengths.end(), lengths.begin());
  std::fill(lengths.begin() + kSymbols, lengths.end(), 1);
  runLengthsOf(lengths, code);
  std::array<std::uint32_t, kLengthCodes> lengthCounts{};
  for (std::size_t i = 0; i < code.headerSymbols; ++i) ++lengthCounts[code.header[i].symbol];
  huffmanLengths(lengthCounts, kMaxLengthCodeBits, code.lengthCodeLengths);
  canonicalCodes(code.lengthCodeLengths, code.lengthCodeCodes);
  code.lengthCodesSent = kLengthCodes;
  while (code.lengthCodesSent > 4 &&
         code.lengthCodeLengths[kLengthOrder[code.lengthCodesSent - 1]] == 0) {
    --code.lengthCodesSent;
  }

  // Block header, the counts of codes, the code lengths' code, then the lengths.
  std::uint64_t bits = 3 + 5 + 5 + 4 + 3 * std::uint64_t{code.lengthCodesSent};
  for (std::size_t i = 0; i < code.headerSymbols; ++i) {
    const unsigned symbol = code.header[i].symbol;
    bits += code.lengthCodeLengths[symbol] + extraBitsOf(symbol);
  }
  for (std::size_t value = 0; value < counts.size(); ++value) {
    bits += counts[value] * code.lengths[value];
  }
  code.bits = bits + code.lengths[kEndOfBlock];
  return code;
}

// Writes bits from the lowest of each byte on, as deflate orders them, into room already made.
class BitWriter {
 public:
  explicit BitWriter(unsigned char* out) : out_(out) {}

  void put(std::uint32_t value, unsigned count) {
    pending_ |= std::uint64_t{value} << filled_;
    filled_ += count;
    if (filled_ >= 32) {
      for (int i = 0; i < 4; ++i) {
        *out_++ = static_cast<unsigned char>(pending_);
        pending_ >>= 8;
      }
      filled_ -= 32;
    }
  }

  // Pads the last byte with zeros.
  void toByte() {
    while (filled_ > 0) {
      *out_++ = static_cast<unsigned char>(pending_);
      pending_ >>= 8;
      filled_ = filled_ > 8 ? filled_ - 8 : 0;
    }
  }

 private:
  unsigned char* out_;
  std::uint64_t pending_ = 0;
  unsigned filled_ = 0;
};

void writeBlock(BitWriter& out, std::span<const unsigned char> block, const BlockCode& code,
                bool final) {
  out.put(final ? 1 : 0, 1);
  out.put(2, 2);  // dynamic Huffman codes
  out.put(static_cast<std::uint32_t>(kSymbols - 257), 5);
  out.put(static_cast<std::uint32_t>(kDistanceLengths - 1), 5);
  out.put(static_cast<std::uint32_t>(code.lengthCodesSent - 4), 4);
  for (std::size_t i = 0; i < code.lengthCodesSent; ++i) {
    out.put(code.lengthCodeLengths[kLengthOrder[i]], 3);
  }
  for (std::size_t i = 0; i < code.headerSymbols; ++i) {
    const LengthSymbol run = code.header[i];
    out.put(code.lengthCodeCodes[run.symbol], code.lengthCodeLengths[run.symbol]);
    if (const unsigned extra = extraBitsOf(run.symbol)) out.put(run.extra, extra);
  }
  for (const unsigned char byte : block) out.put(code.codes[byte], code.lengths[byte]);
  out.put(code.codes[kEndOfBlock], code.lengths[kEndOfBlock]);
}

std::span<const unsigned char> blockAt(std::span<const unsigned char> data, std::size_t at) {
  return data.subspan(at, std::min(kBlockBytes, data.size() - at));
}

// An empty stored block on a byte boundary: three bits, the padding, and its lengths.
constexpr std::uint64_t kEmptyStoredBits = 3;
constexpr std::size_t kEmptyStoredLengthBytes = 4;

}  // namespace

ByteCounts countBytes(std::span<const unsigned char> data) {
  // Four tables, so that a run of one value does not wait on its own count.
  std::array<ByteCounts, 4> counts{};
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < data.size(); ++i) ++counts[0][data[i]];
  for (std::size_t value = 0; value < 256; ++value) {
    counts[0][value] += counts[1][value] + counts[2][value] + counts[3][value];
  }
  return counts[0];
}

std::uint64_t literalSizeOf(const ByteCounts& counts) {
  const std::array<unsigned char, kSymbols> lengths = literalLengths(counts);
  std::uint64_t bits = lengths[kEndOfBlock];
  for (std::size_t value = 0; value < counts.size(); ++value)
    bits += counts[value] * lengths[value];
  return bits / 8;
}

LiteralBlocks::LiteralBlocks(std::span<const unsigned char> data, bool last)
    : data_(data), last_(last) {
  std::uint64_t bits = 0;
  std::size_t at = 0;
  do {
    bits += codeFor(blockAt(data, at)).bits;
    at += kBlockBytes;
  } while (at < data.size());
  size_ =
      last ? static_cast<std::size_t>((bits + 7) / 8)
           : static_cast<std::size_t>((bits + kEmptyStoredBits + 7) / 8) + kEmptyStoredLengthBytes;
}

void LiteralBlocks::appendTo(ByteBuffer& out) const {
  const std::size_t at = out.size();
  out.resize(at + size_);
  BitWriter bits(out.data() + at);
  std::size_t from = 0;
  do {
    const std::span<const unsigned char> block = blockAt(data_, from);
    from += kBlockBytes;
    writeBlock(bits, block, codeFor(block), last_ && from >= data_.size());
  } while (from < data_.size());
  if (!last_) {
    bits.put(0, 3);  // neither final nor compressed: stored
    bits.toByte();
    for (const unsigned byte : {0x00u, 0x00u, 0xFFu, 0xFFu}) bits.put(byte, 8);
  }
  bits.toByte();
}

}  // namespace edgewick::deflate
