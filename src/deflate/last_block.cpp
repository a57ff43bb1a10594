#include "deflate/last_block.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace edgewick::deflate {
namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kTableBits = 11;  // codes this long or shorter are found in one look
constexpr std::size_t kLiteralLengthCodes = 288;
constexpr std::size_t kDistanceCodes = 32;
constexpr unsigned kEndOfBlock = 256;

// Reads a byte string as deflate does: bits from the lowest of each byte, through a 64-bit
// buffer refilled a word at a time. Reads past the end see zeros and are caught by overrun().
class BitReader {
 public:
  explicit BitReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  std::size_t position() const { return next_ * 8 - count_; }
  bool overrun() const { return position() > bytes_.size() * 8; }

  // The next `count` bits (at most 25), without taking them.
  std::uint32_t peek(unsigned count) {
    if (count_ < count) refill();
    return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
  }

  void skip(std::size_t count) {
    if (count <= count_) {  // the buffer holds at most 63 bits
      buffer_ >>= count;
      count_ -= static_cast<unsigned>(count);
      return;
    }
    // Past what is buffered, as a stored block's bytes are: start again from there.
    const std::size_t to = position() + count;
    next_ = to / 8;
    buffer_ = 0;
    count_ = 0;
    refill();
    skip(to % 8);
  }

  std::uint32_t take(unsigned count) {
    const std::uint32_t bits = peek(count);
    skip(count);
    return bits;
  }

  void toByte() { skip(count_ % 8); }

 private:
  void refill() {
    const std::size_t size = bytes_.size();
    if (next_ + sizeof(std::uint64_t) <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes_.data() + next_, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = byteswap(word);
      const unsigned whole = (63 - count_) / 8;  // bytes that fit whole beside what is left
      buffer_ |= word << count_;
      next_ += whole;
      count_ += 8 * whole;
      buffer_ &= (std::uint64_t{1} << count_) - 1;  // the rest comes again with the next word
      return;
    }
    while (count_ <= 56) {
      const std::uint64_t byte = next_ < size ? bytes_[next_] : 0;
      buffer_ |= byte << count_;
      ++next_;
      count_ += 8;
    }
  }

  static std::uint64_t byteswap(std::uint64_t v) {
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | ((v >> (8 * i)) & 0xFF);
    return out;
  }

  std::span<const unsigned char> bytes_;
  std::size_t next_ = 0;  // the first byte not yet in the buffer
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;  // bits in the buffer
};

// Extra bits after each length symbol (257 + i) and each distance symbol.
constexpr std::array<unsigned char, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<unsigned char, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                          4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                          9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The extra bits that follow a symbol of a code: none for the code-length code, a length's for
// the literal/length code, a distance's for the distance code.
enum class Extra { kNone, kLength, kDistance };

unsigned extraBitsOf(Extra extra, std::size_t symbol) {
  if (extra == Extra::kLength) {
    return symbol > kEndOfBlock && symbol - kEndOfBlock - 1 < kLengthExtra.size()
               ? kLengthExtra[symbol - kEndOfBlock - 1]
               : 0;
  }
  if (extra == Extra::kDistance) return symbol < kDistanceExtra.size() ? kDistanceExtra[symbol] : 0;
  return 0;
}

// A canonical Huffman code, decoded through a table of the next kTableBits bits and, for longer
// codes, bit by bit.
class Code {
 public:
  // False for lengths that no code can have (more codes of a length than it has room for). A
  // table entry's bit count covers its symbol's `extra` bits too, so that a walk over the codes
  // skips both in one step.
  bool build(std::span<const unsigned char> lengths, Extra extra = Extra::kNone) {
    counts_.fill(0);
    for (const unsigned char length : lengths) ++counts_[length];
    counts_[0] = 0;
    int left = 1;
    for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
      left = 2 * left - counts_[bits];
      if (left < 0) return false;
    }
    std::array<std::uint16_t, kMaxCodeBits + 1> offsets{};
    for (unsigned bits = 1; bits < kMaxCodeBits; ++bits) {
      offsets[bits + 1] = static_cast<std::uint16_t>(offsets[bits] + counts_[bits]);
    }
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      if (lengths[symbol] != 0)
        symbols_[offsets[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
    }
    table_.fill(kSlow);
    // Walk the codes in canonical order; each fills every table entry whose low bits are its
    // code, read in stream order.
    unsigned code = 0;
    std::size_t index = 0;
    for (unsigned bits = 1; bits <= kTableBits; ++bits) {
      for (unsigned n = 0; n < counts_[bits]; ++n, ++code, ++index) {
        const unsigned reversed = reverse(code, bits);
        for (unsigned entry = reversed; entry < table_.size(); entry += 1u << bits) {
          const std::uint32_t symbol = symbols_[index];
          table_[entry] = (symbol << kSymbolShift) | (bits + extraBitsOf(extra, symbol));
        }
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 where the bits are no code. `extraTaken` says whether its extra bits
  // were skipped along with it.
  int decode(BitReader& in, bool& extraTaken) const {
    const std::uint32_t entry = table_[in.peek(kTableBits)];
    if (entry != kSlow) {
      in.skip(entry & kBitsMask);
      extraTaken = true;
      return static_cast<int>(entry >> kSymbolShift);
    }
    extraTaken = false;
    // As zlib's puff.c decodes: the first code of each length, in turn.
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
      code |= static_cast<int>(in.take(1));
      const int count = counts_[bits];
      if (code - first < count) return symbols_[static_cast<std::size_t>(index + code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  static constexpr std::uint32_t kSlow = 0;  // no code is 0 bits long
  static constexpr unsigned kSymbolShift = 8;
  static constexpr std::uint32_t kBitsMask = 0xFF;

  static unsigned reverse(unsigned code, unsigned bits) {
    unsigned out = 0;
    for (unsigned i = 0; i < bits; ++i) out |= ((code >> i) & 1u) << (bits - 1 - i);
    return out;
  }

  std::array<std::uint16_t, kMaxCodeBits + 1> counts_{};
  std::array<std::uint16_t, kLiteralLengthCodes> symbols_{};
  std::array<std::uint32_t, std::size_t{1} << kTableBits> table_{};
};

// Reads a block's codes up to its end-of-block code.
bool skipCodes(BitReader& in, const Code& literals, const Code& distances) {
  for (;;) {
    bool extraTaken = false;
    const int symbol = literals.decode(in, extraTaken);
    if (symbol < 0 || in.overrun()) return false;
    if (symbol < static_cast<int>(kEndOfBlock)) continue;
    if (symbol == static_cast<int>(kEndOfBlock)) return true;
    const std::size_t length = static_cast<std::size_t>(symbol) - kEndOfBlock - 1;
    if (length >= kLengthExtra.size()) return false;
    if (!extraTaken) in.skip(kLengthExtra[length]);
    const int distance = distances.decode(in, extraTaken);
    if (distance < 0 || static_cast<std::size_t>(distance) >= kDistanceExtra.size()) return false;
    if (!extraTaken) in.skip(kDistanceExtra[static_cast<std::size_t>(distance)]);
  }
}

bool buildFixed(Code& literals, Code& distances) {
  std::array<unsigned char, kLiteralLengthCodes> lengths{};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  }
  std::array<unsigned char, kDistanceCodes> distanceLengths{};
  distanceLengths.fill(5);
  return literals.build(lengths, Extra::kLength) &&
         distances.build(distanceLengths, Extra::kDistance);
}

bool readDynamic(BitReader& in, Code& literals, Code& distances) {
  const unsigned literalCount = in.take(5) + 257;
  const unsigned distanceCount = in.take(5) + 1;
  const unsigned lengthCodeCount = in.take(4) + 4;
  if (literalCount > 286 || distanceCount > 30) return false;
  constexpr std::array<unsigned char, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<unsigned char, 19> lengthCodeLengths{};
  for (unsigned i = 0; i < lengthCodeCount; ++i) {
    lengthCodeLengths[kOrder[i]] = static_cast<unsigned char>(in.take(3));
  }
  Code lengthCode;
  if (!lengthCode.build(lengthCodeLengths)) return false;
  std::array<unsigned char, 286 + 30> lengths{};
  std::size_t filled = 0;
  while (filled < literalCount + distanceCount) {
    bool extraTaken = false;  // the code-length code has none
    const int symbol = lengthCode.decode(in, extraTaken);
    if (symbol < 0 || in.overrun()) return false;
    if (symbol < 16) {
      lengths[filled++] = static_cast<unsigned char>(symbol);
      continue;
    }
    unsigned char repeated = 0;
    std::size_t times = 0;
    if (symbol == 16) {
      if (filled == 0) return false;
      repeated = lengths[filled - 1];
      times = 3 + in.take(2);
    } else if (symbol == 17) {
      times = 3 + in.take(3);
    } else {
      times = 11 + in.take(7);
    }
    if (filled + times > literalCount + distanceCount) return false;
    for (std::size_t i = 0; i < times; ++i) lengths[filled++] = repeated;
  }
  if (lengths[kEndOfBlock] == 0) return false;
  return literals.build(std::span{lengths}.first(literalCount), Extra::kLength) &&
         distances.build(std::span{lengths}.subspan(literalCount, distanceCount), Extra::kDistance);
}

}  // namespace

std::optional<LastBlock> findLastBlock(std::span<const unsigned char> stream) {
  BitReader in(stream);
  Code literals;
  Code distances;
  for (;;) {
    const std::size_t header = in.position();
    const bool final = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {
      in.toByte();
      const std::uint32_t length = in.take(16);
      const std::uint32_t complement = in.take(16);
      if ((length ^ complement) != 0xFFFF) return std::nullopt;
      in.skip(std::size_t{length} * 8);
    } else if (type == 1) {
      if (!buildFixed(literals, distances) || !skipCodes(in, literals, distances)) {
        return std::nullopt;
      }
    } else if (type == 2) {
      if (!readDynamic(in, literals, distances) || !skipCodes(in, literals, distances)) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    if (in.overrun()) return std::nullopt;
    if (final) return LastBlock{header, in.position()};
  }
}

}  // namespace edgewick::deflate
