// The walk of a coded block's symbols, where the deflate check spends its time.
#include <bit>
#include <cstring>

#include "deflate/stream_check.h"

namespace edgewick::deflate {
namespace {

// The most bits one literal/length and distance pair can take: 15 + 5 + 15 + 13.
constexpr unsigned kLongestSymbol = 48;

}  // namespace

// One symbol, where fewer than eight bytes are left to read: walked only once all its bits are
// here, else kWait.
DeflateCheck::Walked DeflateCheck::walkCarefully() {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kTableBits) - 1;
  const auto low = [](std::uint64_t bits, unsigned count) {
    return static_cast<unsigned>(bits & ((std::uint64_t{1} << count) - 1));
  };
  std::uint32_t e = literalCode_->table[bits_ & kMask];
  // An empty entry means the table alone cannot settle these bits. If the slow decode finds
  // nothing either, the code may just be cut short, which is ruled out only once kMaxCodeBits bits
  // are here.
  if (e == 0) {
    e = decodeSlowly(*literalCode_, bits_, available_, Alphabet::kLiterals);
    if (e == 0) return available_ < kMaxCodeBits ? Walked::kWait : Walked::kRefused;
  }
  const unsigned codeBits = bitsOf(e);
  // The look uses kTableBits bits however few are counted in available_, so a match holds only if
  // its whole code has arrived.
  if (codeBits > available_) return Walked::kWait;
  switch (kindOf(e)) {
    case kLiteral:
      take(codeBits);
      ++produced_;
      return Walked::kSymbol;
    case kEnd:
      take(codeBits);
      return Walked::kBlockEnd;
    case kInvalid:
      return Walked::kRefused;
    case kLength:
      break;
  }
  unsigned used = codeBits + extraOf(e);
  // Nothing has been taken yet, so each kWait from here on leaves the length code in the buffer
  // and the next call decodes the pair from its start. This test also keeps `available_ - used`
  // below from wrapping.
  if (used > available_) return Walked::kWait;
  const unsigned length = baseOf(e) + low(bits_ >> codeBits, extraOf(e));
  const std::uint64_t rest = bits_ >> used;
  std::uint32_t d = distanceCode_->table[rest & kMask];
  if (d == 0) {
    d = decodeSlowly(*distanceCode_, rest, available_ - used, Alphabet::kDistances);
    if (d == 0) {
      return available_ - used < kMaxCodeBits ? Walked::kWait : Walked::kRefused;
    }
  }
  // Tested before kInvalid, since a match that rests on bits not yet here must not refuse the
  // stream.
  if (used + bitsOf(d) + extraOf(d) > available_) return Walked::kWait;
  if (kindOf(d) == kInvalid) return Walked::kRefused;
  const unsigned distance = baseOf(d) + low(rest >> bitsOf(d), extraOf(d));
  // produced_ does not yet include this match: with 5 bytes produced, distance 5 reaches the first
  // byte and 6 is refused.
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
    // With 20 bits held, (63 - 20) / 8 = 5 bytes are counted in and 20 | 56 gives 60, which is 20
    // + 40. Bits of the word that land above the count are the start of the next byte; the next
    // top-up ORs the same values over them, so they do no harm. The shift needs `available` below
    // 64.
    bits |= word << available;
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
      // `e` already holds the symbol after the literal. It is walked in this round only if a
      // longest pair still fits; otherwise it is looked up again after a top-up.
      if (available < kLongestSymbol) continue;
    }
    // At least kLongestSymbol bits are here, so a code that cannot be decoded is wrong rather than
    // cut short, and there is no waiting case as in walkCarefully().
    if (e == 0) {
      e = decodeSlowly(*literalCode_, bits, available, Alphabet::kLiterals);
      if (e == 0) {
        walked = Walked::kRefused;
        break;
      }
    }
    const unsigned codeBits = bitsOf(e);
    // Only a literal found by decodeSlowly() gets here; those in the table were taken above.
    if (kindOf(e) == kLiteral) {
      bits >>= codeBits;
      available -= codeBits;
      ++produced;
      continue;
    }
    if (kindOf(e) == kEnd) {
      bits >>= codeBits;
      available -= codeBits;
      walked = Walked::kBlockEnd;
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
    // A length code and its extra bits use at most 20 of the 48 bits, which leaves enough for any
    // distance code, so a miss refuses at once.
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
  // Every way out of the loop passes here. A refused symbol is left in the buffer, and kWait means
  // only that fewer than eight bytes remain.
  bits_ = bits;
  available_ = available;
  produced_ = produced;
  next_ = next;
  return walked;
}

// Alternates the two walks: when walkFast() runs out of input, walkCarefully() takes one symbol
// and the fast walk is tried again. False with state_ unchanged means more bytes are needed, and
// the next call resumes at the same symbol.
bool DeflateCheck::symbols() {
  for (;;) {
    Walked walked = walkFast();
    if (walked == Walked::kWait) {
      refill();
      walked = walkCarefully();
    }
    switch (walked) {
      case Walked::kSymbol:
        continue;
      case Walked::kBlockEnd:
        state_ = final_ ? State::kFinished : State::kBlockHeader;
        return true;
      case Walked::kWait:
        return false;
      case Walked::kRefused:
        return refuse();
    }
  }
}

}  // namespace edgewick::deflate
