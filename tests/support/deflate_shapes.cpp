/*
 * Turns descriptions of deflate blocks into the bytes of a stream, regular or not. fitCodes()
 * derives complete code lengths from a block's tokens, a caller may then alter them, and
 * deflateOf() writes header, lengths and tokens through one bit writer. The lengths are written as
 * they stand, which is how an irregular code reaches the stream. Writing, counting and sizing
 * clamp matches to the same ranges, so that they agree on symbols and bytes. zlibStreamOf() puts
 * the zlib header and checksum around the result.
 */
#include "support/deflate_shapes.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "deflate/huffman_lengths.h"

namespace edgewick::test {
namespace {

// Entry i is the shortest match of symbol 257 + i, and the table below gives its extra bits.
// Length 258 has an entry of its own with no extra bits.
constexpr std::array<unsigned, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<unsigned, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<unsigned, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<unsigned, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                     4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a header sends the lengths of the code-length code. Those at the end are the
// likeliest to be 0 and can be left off.
constexpr std::array<unsigned char, 19> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// Fills each byte from its lowest bit. A final dynamic block starts with put(1, 1) and put(2, 2),
// which leave the bits 101.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      // A byte is added when its first bit arrives, so a stream that ends on a byte boundary has
      // no empty byte after it.
      if (used_ == 0) bytes_.push_back(0);
      bytes_.back() = static_cast<unsigned char>(bytes_.back() | (((value >> i) & 1u) << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  // The bits left in the current byte stay 0. On a boundary this changes nothing.
  void toByte() { used_ = 0; }
  std::vector<unsigned char> take() { return std::move(bytes_); }

 private:
  std::vector<unsigned char> bytes_;
  unsigned used_ = 0;
};

// Canonical codes of any lengths, complete or not: each symbol's code, to be written from its
// highest bit.
struct Codes {
  std::vector<std::uint32_t> code;
  std::vector<unsigned char> length;

  explicit Codes(std::span<const unsigned char> lengths)
      : code(lengths.size()), length(lengths.begin(), lengths.end()) {
    // Has room for lengths 0 to 16, so no length may be greater.
    std::array<std::uint32_t, 17> count{};
    for (const unsigned char l : lengths) ++count[l];
    // Length 0 means no code, and counting it would shift the first code of every length.
    count[0] = 0;
    std::array<std::uint32_t, 17> next{};
    // The first code of each length follows the last one of the length before, with a 0 added.
    // Lengths 2, 1, 3, 3 start at 0, 10 and 110, so the symbols get 10, 0, 110 and 111.
    for (unsigned bits = 1; bits <= 16; ++bits)
      next[bits] = (next[bits - 1] + count[bits - 1]) << 1;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] != 0) code[s] = next[lengths[s]]++;
    }
  }

  void write(BitWriter& out, unsigned symbol) const {
    // A symbol without a code writes nothing, so a block whose lengths were altered can still be
    // written.
    if (symbol >= length.size() || length[symbol] == 0) return;
    // Huffman codes go out from the highest bit while put() starts at the lowest, so the bits are
    // passed one at a time.
    for (unsigned i = length[symbol]; i-- > 0;) out.put((code[symbol] >> i) & 1u, 1);
  }
};

std::vector<unsigned char> fixedLiteralLengths() {
  // Symbols 0 to 143 and 280 to 287 keep 8 bits.
  std::vector<unsigned char> lengths(288, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  return lengths;
}

unsigned lengthSymbol(unsigned length) {
  // Searches down from the last entry for the first base that is not above the length. Length 12
  // stops at base 11, entry 8, which is symbol 265.
  unsigned i = 28;
  while (i > 0 && kLengthBase[i] > length) --i;
  return i;
}

unsigned distanceSymbol(unsigned distance) {
  unsigned i = 29;
  while (i > 0 && kDistanceBase[i] > distance) --i;
  return i;
}

void writeTokens(BitWriter& out, const DeflateBlock& block, const Codes& literals,
                 const Codes& distances) {
  for (const DeflateToken& token : block.tokens) {
    switch (token.kind) {
      case DeflateToken::Kind::kLiteral:
        literals.write(out, token.value & 0xFF);
        break;
      case DeflateToken::Kind::kLiteralSymbol:
        literals.write(out, token.value);
        break;
      case DeflateToken::Kind::kDistanceSymbol:
        // A distance is read after a length, so the shortest match, length 3 with no extra bits,
        // goes first.
        literals.write(out, 257);
        distances.write(out, token.value);
        break;
      case DeflateToken::Kind::kMatch: {
        // A length below 3 would make the subtraction below wrap.
        const unsigned length = std::clamp(token.value, 3u, 258u);
        const unsigned l = lengthSymbol(length);
        literals.write(out, 257 + l);
        out.put(length - kLengthBase[l], kLengthExtra[l]);
        const unsigned distance = std::clamp(token.distance, 1u, 32768u);
        const unsigned d = distanceSymbol(distance);
        distances.write(out, d);
        out.put(distance - kDistanceBase[d], kDistanceExtra[d]);
        break;
      }
    }
  }
  if (block.endOfBlock) literals.write(out, 256);
}

// The code-length symbols, with their extra bits, that write `lengths`.
std::vector<std::pair<unsigned, unsigned>> lengthSymbols(std::span<const unsigned char> lengths,
                                                         bool repeats) {
  std::vector<std::pair<unsigned, unsigned>> symbols;
  // Takes the longest run it can at each step: 140 zeros become symbol 18 for 138 of them and two
  // plain zeros.
  for (std::size_t i = 0; i < lengths.size();) {
    std::size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == lengths[i]) ++run;
    if (repeats && lengths[i] == 0 && run >= 11) {
      run = std::min<std::size_t>(run, 138);
      symbols.emplace_back(18, static_cast<unsigned>(run - 11));
    } else if (repeats && lengths[i] == 0 && run >= 3) {
      run = std::min<std::size_t>(run, 10);
      symbols.emplace_back(17, static_cast<unsigned>(run - 3));
    } else if (repeats && i > 0 && lengths[i] == lengths[i - 1] && run >= 3) {
      // Symbol 16 copies the length before it, so the first of a run goes out plain. Five 8s
      // become an 8 and a repeat of 4, with extra value 1.
      run = std::min<std::size_t>(run, 6);
      symbols.emplace_back(16, static_cast<unsigned>(run - 3));
    } else {
      run = 1;
      symbols.emplace_back(lengths[i], 0);
    }
    i += run;
  }
  return symbols;
}

void writeDynamicHeader(BitWriter& out, const DeflateBlock& block) {
  // Both alphabets are sent as one sequence, so a repeat may run from the literal lengths into the
  // distance lengths.
  std::vector<unsigned char> all(block.literalLengths);
  all.insert(all.end(), block.distanceLengths.begin(), block.distanceLengths.end());
  auto symbols = lengthSymbols(std::span{all}
                                   .first(all.size() - (block.repeatPastEnd ? 1 : 0))
                                   .subspan(block.repeatFirst ? 3 : 0),
                               block.repeats);
  // Stands in for the three lengths dropped from the front: symbol 16 with extra 0 copies three
  // times, here with nothing to copy.
  if (block.repeatFirst) symbols.insert(symbols.begin(), {16, 0});
  // Writes 3 + 7 = 10 zeros where one length is left, so nine go past the end.
  if (block.repeatPastEnd) symbols.emplace_back(17, 7);
  std::vector<unsigned char> lengthLengths = block.codeLengthLengths;
  if (lengthLengths.empty()) {
    std::array<std::uint32_t, 19> counts{};
    // Counted after the irregular repeats were put in, so they get codes too.
    for (const auto& [symbol, extra] : symbols) ++counts[symbol];
    lengthLengths.assign(19, 0);
    // The limit is 7 because each of these lengths is sent in 3 bits.
    deflate::huffmanLengths(counts, 7, lengthLengths);
  }
  lengthLengths.resize(19, 0);
  // At least four lengths are sent, since the field holds their number less 4.
  unsigned written = 19;
  while (written > 4 && lengthLengths[kLengthOrder[written - 1]] == 0) --written;
  // Needs at least 257 literal lengths and one distance length. The mask keeps the low 5 bits, so
  // a count of 289 would be written as 0.
  out.put(static_cast<std::uint32_t>(block.literalLengths.size() - 257) & 31, 5);
  out.put(static_cast<std::uint32_t>(block.distanceLengths.size() - 1) & 31, 5);
  out.put(written - 4, 4);
  for (unsigned i = 0; i < written; ++i) out.put(lengthLengths[kLengthOrder[i]] & 7u, 3);
  const Codes lengthCode(lengthLengths);
  static constexpr std::array<unsigned, 3> kRepeatBits = {2, 3, 7};
  for (const auto& [symbol, extra] : symbols) {
    lengthCode.write(out, symbol);
    if (symbol >= 16) out.put(extra, kRepeatBits[symbol - 16]);
  }
}

}  // namespace

std::vector<unsigned char> deflateOf(std::span<const DeflateBlock> blocks) {
  BitWriter out;
  for (const DeflateBlock& block : blocks) {
    out.put(block.final ? 1 : 0, 1);
    out.put(block.type, 2);
    if (block.type == 0) {
      out.toByte();
      const auto length = static_cast<std::uint32_t>(block.stored.size());
      out.put(length, 16);
      // The second field is the complement of the first: 100 gives FF9B in hex, or FF9A when the
      // lowest bit is flipped to make them disagree.
      out.put((~length & 0xFFFF) ^ (block.badComplement ? 1u : 0u), 16);
      for (const unsigned char byte : block.stored) out.put(byte, 8);
    } else if (block.type == 1) {
      // All 32 symbols have a code, so distance symbols 30 and 31 can be written as well.
      const std::vector<unsigned char> distances(32, 5);
      writeTokens(out, block, Codes(fixedLiteralLengths()), Codes(distances));
    } else if (block.type == 2) {
      writeDynamicHeader(out, block);
      writeTokens(out, block, Codes(block.literalLengths), Codes(block.distanceLengths));
    }
  }
  return out.take();
}

std::size_t bytesOf(std::span<const DeflateBlock> blocks) {
  std::size_t bytes = 0;
  for (const DeflateBlock& block : blocks) {
    bytes += block.stored.size();
    for (const DeflateToken& token : block.tokens) {
      // Tokens that name a bare symbol add nothing to the size.
      if (token.kind == DeflateToken::Kind::kLiteral) ++bytes;
      if (token.kind == DeflateToken::Kind::kMatch) bytes += std::clamp(token.value, 3u, 258u);
    }
  }
  return bytes;
}

std::vector<unsigned char> completeLengths(std::span<const std::uint32_t> counts) {
  std::vector<unsigned char> lengths(counts.size());
  deflate::huffmanLengths(counts, 15, lengths);
  return lengths;
}

void fitCodes(DeflateBlock& block) {
  std::vector<std::uint32_t> literals(286, 0);
  std::vector<std::uint32_t> distances(30, 0);
  // Counted even for a block that leaves its end out, so symbol 256 gets a code.
  literals[256] = 1;
  for (const DeflateToken& token : block.tokens) {
    if (token.kind == DeflateToken::Kind::kLiteral) ++literals[token.value & 0xFF];
    if (token.kind == DeflateToken::Kind::kMatch) {
      ++literals[257 + lengthSymbol(std::clamp(token.value, 3u, 258u))];
      ++distances[distanceSymbol(std::clamp(token.distance, 1u, 32768u))];
    }
  }
  block.literalLengths = completeLengths(literals);
  block.distanceLengths = completeLengths(distances);
}

// The checksum is that of the bytes the caller passes as inflated. The raw data is copied without
// being decoded.
std::vector<unsigned char> zlibStreamOf(std::span<const unsigned char> raw,
                                        std::span<const unsigned char> inflated,
                                        unsigned windowCode) {
  const auto method = static_cast<unsigned char>((windowCode << 4) | 8);
  // The two header bytes, read as one number, must be a multiple of 31. Window code 7 gives 120 *
  // 256 = 30720, which leaves 30, so the flags become 1.
  unsigned flags = 0;
  while ((method * 256u + flags) % 31 != 0) ++flags;
  std::vector<unsigned char> stream(raw.size() + 2);
  stream[0] = method;
  stream[1] = static_cast<unsigned char>(flags);
  std::copy(raw.begin(), raw.end(), stream.begin() + 2);
  const auto adler = static_cast<std::uint32_t>(
      adler32(adler32(0, nullptr, 0), inflated.data(), static_cast<uInt>(inflated.size())));
  // The Adler-32 goes out highest byte first, unlike the fields of the deflate data.
  for (int shift = 24; shift >= 0; shift -= 8) {
    stream.push_back(static_cast<unsigned char>(adler >> shift));
  }
  return stream;
}

}  // namespace edgewick::test
