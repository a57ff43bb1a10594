/*
 * Walks a raw deflate stream handed over in pieces and tells whether it would decode, without
 * producing the output. In its place stands a count of the bytes it would give, against which each
 * match distance is checked. Feeding runs one stage after another: a stage takes its bits from a
 * shared buffer and sets the state that picks the next, from block header through stored bytes or
 * code tables and symbols, and back until the final block ends. A stage short of bits returns
 * false and goes on at the next feed, while a refusal is lasting. Symbols are looked up in a table
 * by their low bits, with a slower canonical decode for what the table lacks.
 */
#include "png/deflate_check.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace edgewick::png {
namespace {

using Code = DeflateCheck::Code;
constexpr unsigned kTableBits = DeflateCheck::kTableBits;
constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kLiteralLimit = 286;  // zlib refuses more literal/length codes, or symbols
constexpr unsigned kDistanceLimit = 30;  // the same for distances
// The most bits one literal/length and distance pair can take: 15 + 5 + 15 + 13.
constexpr unsigned kLongestSymbol = 48;
// The most one code-length symbol and its repeat count take: 7 + 7.
constexpr unsigned kLongestLengthSymbol = 14;

// A table entry: the code's length, the extra bits after it, what it is and its base value. 0
// sends the decode bit by bit (a longer code, or no code at all).
enum Kind : std::uint32_t { kLiteral = 0, kLength = 1, kEnd = 2, kInvalid = 3 };
// Layout: code length in bits 0-3, extra bits in 4-7, kind in 8-9, base from 16 up. A 7-bit code
// for symbol 265 (length 11, one extra bit) is 7 | 0x10 | 0x100 | 0xB0000 = 0xB0117. A real code
// has at least one bit, so its entry is never 0.
constexpr std::uint32_t entry(unsigned bits, unsigned extra, Kind kind, unsigned base) {
  return bits | (extra << 4) | (std::uint32_t{kind} << 8) | (std::uint32_t{base} << 16);
}
constexpr unsigned bitsOf(std::uint32_t e) { return e & 0xF; }
constexpr unsigned extraOf(std::uint32_t e) { return (e >> 4) & 0xF; }
constexpr Kind kindOf(std::uint32_t e) { return static_cast<Kind>((e >> 8) & 3); }
constexpr unsigned baseOf(std::uint32_t e) { return e >> 16; }

// Indexed by symbol - 257; the extra bits are added to the base. Symbol 266 has base 13 and one
// extra bit, so it stands for length 13 or 14.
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
// The order in which the stream sends the lengths of the code-length code; those past the count it
// gives stay 0.
constexpr std::array<unsigned char, 19> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class Alphabet { kLiterals, kDistances, kLengths };

std::uint32_t entryFor(unsigned symbol, unsigned bits, Alphabet alphabet) {
  switch (alphabet) {
    case Alphabet::kLengths:
      return entry(bits, 0, kLiteral, symbol);
    case Alphabet::kDistances:
      // Symbols 30 and 31 have codes in the fixed distance code but no meaning, so they get an
      // entry that refuses the stream when met, not when the table is built.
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

// What building a code from its lengths found.
struct Shape {
  bool overSubscribed = false;
  bool complete = false;
  unsigned longest = 0;
  unsigned used = 0;  // codes with a length
};

// Fills `code` from one length per symbol, 0 meaning unused and 15 the most. An over-subscribed
// set returns before symbols and table are written, leaving them as they were, so the caller must
// not decode with it.
Shape build(Code& code, std::span<const unsigned char> lengths, Alphabet alphabet) {
  Shape shape;
  code.counts.fill(0);
  for (const unsigned char length : lengths) ++code.counts[length];
  code.counts[0] = 0;
  int left = 1;
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    // `left` is the number of codes still free at this length. Lengths 1, 2, 2 give 2 - 1 = 1,
    // then 2 - 2 = 0: complete. Once below zero it stays there, and with no codes at all it ends
    // at 32768, which is incomplete.
    left = 2 * left - code.counts[bits];
    if (left < 0) shape.overSubscribed = true;
    if (code.counts[bits] != 0) shape.longest = bits;
    shape.used += code.counts[bits];
  }
  shape.complete = left == 0;
  if (shape.overSubscribed) return shape;
  // Where each length's symbols start in `symbols`, which ends up sorted by length and then by
  // symbol. Both the table below and decodeSlowly rely on that order.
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
      // The 3-bit code 011 becomes 110, so it fills entries 6, 14, 22 and so on, in steps of 8:
      // whatever bits follow the code, the lookup finds it.
      for (unsigned i = 0; i < bits; ++i) r |= ((next >> i) & 1u) << (bits - 1 - i);
      const std::uint32_t e = entryFor(code.symbols[index], bits, alphabet);
      for (std::size_t at = r; at < code.table.size(); at += std::size_t{1} << bits) {
        code.table[at] = e;
      }
    }
    // The first code of the next length is the one after the last of this length, with a 0 added:
    // lengths 1, 2, 2 give 0, 10 and 11.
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
    // Codes of one length are consecutive from `first`. With lengths 1, 2, 2 and the bits 11,
    // length 1 sees 1 - 0, not below its count of 1; then `index` is 1, `first` 2 and `value` 3,
    // so the symbol is at 1 + 3 - 2 = 2.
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
    // Symbols 286 and 287 must have lengths although a stream may not use them: without them there
    // would be two 8-bit codes fewer, and each 9-bit code would shift.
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

}  // namespace

DeflateCheck::DeflateCheck(std::uint32_t window) : window_(window) {}

bool DeflateCheck::refuse() {
  state_ = State::kRefused;
  return false;
}

void DeflateCheck::refill() {
  if (end_ - next_ >= 8) {
    // With 56 bits or more there is no room for another whole byte, and a shift by 64 would be
    // undefined; the byte loop below can fill the buffer to 64.
    if (available_ < 56) {
      std::uint64_t word;
      std::memcpy(&word, next_, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      bits_ |= word << available_;
      // Counts only the whole bytes that fit. With 10 bits held, 53 / 8 = 6 bytes are counted,
      // making 58; the 6 bits above them stay in the buffer uncounted, and the next refill ORs the
      // same bits over them.
      const unsigned taken = (63 - available_) / 8;
      next_ += taken;
      available_ += taken * 8;
    }
    return;
  }
  while (available_ <= 56 && next_ < end_) {
    bits_ |= std::uint64_t{*next_++} << available_;
    available_ += 8;
  }
}

// The caller must know that `count` bits are there: `available_` is unsigned and would wrap. A
// count of 0 gives 0.
std::uint32_t DeflateCheck::take(unsigned count) {
  const auto value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << count) - 1));
  bits_ >>= count;
  available_ -= count;
  return value;
}

bool DeflateCheck::feed(std::span<const unsigned char> bytes) {
  next_ = bytes.data();
  end_ = bytes.data() + bytes.size();
  while (step()) {
  }
  // The bytes belong to the caller, so no pointer to them outlives the call.
  next_ = end_ = nullptr;
  return !refused();
}

// One stage of the walk; false where it waits for more bytes, or is over.
bool DeflateCheck::step() {
  refill();
  switch (state_) {
    case State::kBlockHeader:
      return blockHeader();
    case State::kStoredLengths:
      return storedLengths();
    case State::kStoredBytes:
      return storedBytes();
    case State::kCounts:
      return counts();
    case State::kCodeLengthLengths:
      return codeLengthLengths();
    case State::kCodeLengths:
      return codeLengths();
    case State::kSymbols:
      return symbols();
    case State::kFinished:
    case State::kRefused:
      return false;
  }
  return false;
}

bool DeflateCheck::blockHeader() {
  if (!have(3)) return false;
  final_ = take(1) != 0;
  switch (take(2)) {
    case 0:
      // Bits enter the buffer in whole bytes, so the remainder modulo 8 is what is left of the
      // current byte: 56 bits less the 3 of the header leave 53, and 5 are dropped.
      take(available_ % 8);  // to the byte's end
      state_ = State::kStoredLengths;
      return true;
    case 1:
      literalCode_ = &fixedLiterals();
      distanceCode_ = &fixedDistances();
      state_ = State::kSymbols;
      return true;
    case 2:
      state_ = State::kCounts;
      return true;
    default:
      return refuse();
  }
}

bool DeflateCheck::storedLengths() {
  if (!have(32)) return false;
  // Taken in a statement of its own, because the order of two takes within one expression is not
  // defined. The second field must be the complement of the first.
  const std::uint32_t length = take(16);
  if ((take(16) ^ 0xFFFF) != length) return refuse();
  storedLeft_ = length;
  // The whole block is counted before its bytes arrive, which no check can notice: distances are
  // next looked at in a later block.
  produced_ += length;
  state_ = State::kStoredBytes;
  return true;
}

bool DeflateCheck::storedBytes() {
  // The block starts on a byte boundary, so the buffer holds whole bytes. They go first; the rest
  // is skipped in the input without passing through the buffer.
  while (storedLeft_ > 0 && available_ >= 8) {
    take(8);
    --storedLeft_;
  }
  // The buffer's bits above those counted are bytes read ahead; the bytes skipped below are those
  // same bytes, so they must go too.
  if (available_ == 0) bits_ = 0;
  const auto skipped =
      static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(storedLeft_, end_ - next_));
  next_ += skipped;
  storedLeft_ -= skipped;
  if (storedLeft_ > 0) return false;
  state_ = final_ ? State::kFinished : State::kBlockHeader;
  return true;
}

bool DeflateCheck::counts() {
  if (!have(14)) return false;
  literalCount_ = take(5) + 257;
  distanceCount_ = take(5) + 1;
  lengthLengthCount_ = take(4) + 4;
  // The fields can state up to 288 and 32. Refusing above the limits also keeps the lengths
  // written to `lengths_` to 316 at most.
  if (literalCount_ > kLiteralLimit || distanceCount_ > kDistanceLimit) return refuse();
  // Lengths the stream leaves out count as 0, so none may remain from an earlier block.
  lengthLengths_.fill(0);
  lengthsRead_ = 0;
  state_ = State::kCodeLengthLengths;
  return true;
}

bool DeflateCheck::codeLengthLengths() {
  while (lengthsRead_ < lengthLengthCount_) {
    if (!have(3)) return false;
    lengthLengths_[kLengthOrder[lengthsRead_++]] = static_cast<unsigned char>(take(3));
  }
  // zlib takes no incomplete code-length code, and an empty one ends in no end-of-block code.
  const Shape shape = build(lengthCode_, lengthLengths_, Alphabet::kLengths);
  if (shape.overSubscribed || !shape.complete) return refuse();
  lengthsRead_ = 0;
  state_ = State::kCodeLengths;
  return true;
}

bool DeflateCheck::codeLengths() {
  const unsigned total = literalCount_ + distanceCount_;
  while (lengthsRead_ < total) {
    if (available_ < kLongestLengthSymbol) refill();
    // There is no slow decode here: the code is complete and its lengths, read from 3 bits, are at
    // most 7, so the table has an entry for any bits as long as kTableBits is at least 7.
    const std::uint32_t e = lengthCode_.table[bits_ & ((1u << kTableBits) - 1)];
    const unsigned codeBits = bitsOf(e);
    const unsigned symbol = baseOf(e);
    static constexpr std::array<unsigned char, 3> kRepeatBits = {2, 3, 7};
    const unsigned extra = symbol < 16 ? 0 : kRepeatBits[symbol - 16];
    // Nothing is taken until the code and its repeat bits are both here, so after a wait the same
    // symbol is looked up again from its start.
    if (!have(codeBits + extra)) return false;
    take(codeBits);
    if (symbol < 16) {
      lengths_[lengthsRead_++] = static_cast<unsigned char>(symbol);
      continue;
    }
    unsigned char repeated = 0;
    unsigned count = 0;
    // 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros and 18 gives 11 to 138:
    // 18 with extra bits of 5 makes 16 zeros. A run may cross from the literal lengths into the
    // distance lengths, as both are one sequence.
    if (symbol == 16) {
      if (lengthsRead_ == 0) return refuse();
      repeated = lengths_[lengthsRead_ - 1];
      count = 3 + take(2);
    } else {
      count = (symbol == 17 ? 3 : 11) + take(extra);
    }
    // Checked before the fill, which would otherwise write past the lengths the block declared.
    if (lengthsRead_ + count > total) return refuse();
    std::fill_n(lengths_.begin() + lengthsRead_, count, repeated);
    lengthsRead_ += count;
  }
  return endOfLengths();
}

bool DeflateCheck::endOfLengths() {
  const std::span<const unsigned char> lengths{lengths_.data(), literalCount_ + distanceCount_};
  // Without an end-of-block code the block could never end.
  if (lengths[kEndOfBlock] == 0) return refuse();
  // zlib's one allowance for incomplete codes: a single code of one bit, or no distance code.
  const Shape literals = build(literals_, lengths.first(literalCount_), Alphabet::kLiterals);
  if (literals.overSubscribed || (!literals.complete && literals.longest != 1)) return refuse();
  const Shape distances = build(distances_, lengths.subspan(literalCount_), Alphabet::kDistances);
  if (distances.overSubscribed || (!distances.complete && distances.longest > 1)) return refuse();
  literalCode_ = &literals_;
  distanceCode_ = &distances_;
  state_ = State::kSymbols;
  return true;
}

// Decodes one literal, match or end of block. With kCareful it checks at each part that the bits
// are here and answers kWait with nothing consumed; without it, the caller must have
// kLongestSymbol bits available.
template <bool kCareful>
DeflateCheck::Walked DeflateCheck::walkSymbol() {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kTableBits) - 1;
  const auto low = [](std::uint64_t bits, unsigned count) {
    return static_cast<unsigned>(bits & ((std::uint64_t{1} << count) - 1));
  };
  std::uint32_t e = literalCode_->table[bits_ & kMask];
  if (e == 0) {
    e = decodeSlowly(*literalCode_, bits_, available_, Alphabet::kLiterals);
    // Fewer than 15 bits may be the start of a code still to come; with 15 or more, no code can
    // match.
    if (e == 0) return kCareful && available_ < kMaxCodeBits ? Walked::kWait : Walked::kRefused;
  }
  const unsigned codeBits = bitsOf(e);
  if (kCareful && codeBits > available_) return Walked::kWait;
  switch (kindOf(e)) {
    case kLiteral:
      take(codeBits);
      ++produced_;
      return Walked::kSymbol;
    case kEnd:
      take(codeBits);
      return Walked::kEndOfBlock;
    case kInvalid:
      return Walked::kRefused;
    case kLength:
      break;
  }
  unsigned used = codeBits + extraOf(e);
  if (kCareful && used > available_) return Walked::kWait;
  const unsigned length = baseOf(e) + low(bits_ >> codeBits, extraOf(e));
  const std::uint64_t rest = bits_ >> used;
  std::uint32_t d = distanceCode_->table[rest & kMask];
  if (d == 0) {
    d = decodeSlowly(*distanceCode_, rest, available_ - used, Alphabet::kDistances);
    if (d == 0) {
      return kCareful && available_ - used < kMaxCodeBits ? Walked::kWait : Walked::kRefused;
    }
  }
  if (kCareful && used + bitsOf(d) + extraOf(d) > available_) return Walked::kWait;
  if (kindOf(d) == kInvalid) return Walked::kRefused;
  const unsigned distance = baseOf(d) + low(rest >> bitsOf(d), extraOf(d));
  // A match may not reach before the first byte or beyond the window. After 5 bytes, distance
  // symbol 4 (base 5, one extra bit) passes as 5 and is refused as 6. The length is not compared,
  // since a match may run on into its own output.
  if (distance > produced_ || distance > window_) return Walked::kRefused;
  used += bitsOf(d) + extraOf(d);
  bits_ >>= used;
  available_ -= used;
  produced_ += length;
  return Walked::kSymbol;
}

// The block's symbols while eight bytes or more are left to read: the hot loop, with its state
// in locals and the bit buffer topped up without a branch. Two literals, or a length and its
// distance, always fit in what one top-up leaves.
DeflateCheck::Walked DeflateCheck::walkFast() {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kTableBits) - 1;
  std::uint64_t bits = bits_;
  unsigned available = available_;
  std::uint64_t produced = produced_;
  const unsigned char* next = next_;
  const std::uint32_t* literals = literalCode_->table.data();
  const std::uint32_t* distances = distanceCode_->table.data();
  const auto isLiteral = [](std::uint32_t e) { return e != 0 && kindOf(e) == kLiteral; };
  Walked walked = Walked::kWait;
  while (end_ - next >= 8) {
    std::uint64_t word;
    std::memcpy(&word, next, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    bits |= word << available;
    // The same count as in refill, without its branch: with 10 bits held, 6 bytes are taken, and
    // 10 | 56 = 58 is 10 + 48.
    next += (63 - available) / 8;
    available |= 56;

    std::uint32_t e = literals[bits & kMask];
    if (isLiteral(e)) {
      bits >>= bitsOf(e);
      available -= bitsOf(e);
      ++produced;
      e = literals[bits & kMask];
      if (isLiteral(e)) {
        bits >>= bitsOf(e);
        available -= bitsOf(e);
        ++produced;
        continue;
      }
      // The literal just taken may leave too few bits for a length and its distance. Going round
      // tops the buffer up, and the symbol is looked up again.
      if (available < kLongestSymbol) continue;
    }
    if (e == 0) {
      e = decodeSlowly(*literalCode_, bits, available, Alphabet::kLiterals);
      if (e == 0) {
        walked = Walked::kRefused;
        break;
      }
    }
    const unsigned codeBits = bitsOf(e);
    // Literals found in the table were handled above, so this one came from decodeSlowly.
    if (kindOf(e) == kLiteral) {
      bits >>= codeBits;
      available -= codeBits;
      ++produced;
      continue;
    }
    if (kindOf(e) == kEnd) {
      bits >>= codeBits;
      available -= codeBits;
      walked = Walked::kEndOfBlock;
      break;
    }
    if (kindOf(e) == kInvalid) {
      walked = Walked::kRefused;
      break;
    }
    unsigned used = codeBits + extraOf(e);
    const std::uint64_t length = baseOf(e) + ((bits >> codeBits) & ((1u << extraOf(e)) - 1));
    const std::uint64_t rest = bits >> used;
    std::uint32_t d = distances[rest & kMask];
    if (d == 0) d = decodeSlowly(*distanceCode_, rest, available - used, Alphabet::kDistances);
    // At least 48 bits were here before this pair, so a missing distance code is a fault in the
    // stream and not a lack of bits.
    if (d == 0 || kindOf(d) == kInvalid) {
      walked = Walked::kRefused;
      break;
    }
    const std::uint64_t distance = baseOf(d) + ((rest >> bitsOf(d)) & ((1u << extraOf(d)) - 1));
    if (distance > produced || distance > window_) {
      walked = Walked::kRefused;
      break;
    }
    used += bitsOf(d) + extraOf(d);
    bits >>= used;
    available -= used;
    produced += length;
  }
  // Each way out of the loop leaves by `break` to reach these lines; a return inside it would lose
  // the progress held in the locals.
  bits_ = bits;
  available_ = available;
  produced_ = produced;
  next_ = next;
  return walked;
}

bool DeflateCheck::symbols() {
  for (;;) {
    Walked walked = walkFast();
    // From walkFast, kWait says only that fewer than eight bytes are unread; the buffer may still
    // hold whole symbols. The walk waits for input only when walkSymbol says so.
    if (walked == Walked::kWait) {
      // Fewer than eight bytes left: a symbol at a time, each only where its bits are all here.
      refill();
      walked = available_ >= kLongestSymbol ? walkSymbol<false>() : walkSymbol<true>();
    }
    switch (walked) {
      case Walked::kSymbol:
        continue;
      case Walked::kEndOfBlock:
        state_ = final_ ? State::kFinished : State::kBlockHeader;
        return true;
      case Walked::kWait:
        return false;
      case Walked::kRefused:
        return refuse();
    }
  }
}

std::optional<std::uint32_t> zlibWindow(unsigned char method, unsigned char flags) {
  // The low four bits of the first byte must name deflate (8), the high four give the window, a
  // preset dictionary is refused, and both bytes as one number must divide by 31. 0x78 0x9C is
  // 30876 = 31 * 996, with a window of 1 << (7 + 8) = 32768.
  if ((method & 0x0F) != 8 || (method >> 4) > 7 || (flags & 0x20) != 0 ||
      (unsigned{method} * 256 + flags) % 31 != 0) {
    return std::nullopt;
  }
  return std::uint32_t{1} << ((method >> 4) + 8);
}

}  // namespace edgewick::png
