// The walk of a coded block's symbols, where the deflate check spends its time.
#include <bit>
#include <cstring>

#include "deflate/walker.h"

namespace edgewick::deflate {

// One symbol, where fewer than eight bytes are left to read: walked only once all its bits are
// here, else kWait.
Walker::Walked Walker::walkCarefully() {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kTableBits) - 1;
  const auto low = [](std::uint64_t bits, unsigned count) {
    return static_cast<unsigned>(bits & ((std::uint64_t{1} << count) - 1));
  };
  std::uint32_t e = literalCode_->table[bits_ & kMask];
  if (e == 0) {
    e = decodeSlowly(*literalCode_, bits_, available_, Alphabet::kLiterals);
    if (e == 0) return available_ < kMaxCodeBits ? Walked::kWait : Walked::kRefused;
  }
  const unsigned codeBits = bitsOf(e);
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
  if (used + bitsOf(d) + extraOf(d) > available_) return Walked::kWait;
  if (kindOf(d) == kInvalid) return Walked::kRefused;
  const unsigned distance = baseOf(d) + low(rest >> bitsOf(d), extraOf(d));
  if (distance > produced_ || distance > window_) return Walked::kRefused;
  used += bitsOf(d) + extraOf(d);
  bits_ >>= used;
  available_ -= used;
  produced_ += length;
  return Walked::kSymbol;
}

// The block's symbols while eight bytes or more are left to read: the hot loop, with its state
// in locals and the bit buffer topped up without a branch. A literal, a pair of them or a whole
// match is one look and the same few steps, so that which comes next costs no mispredicted
// branch; such an entry takes at most 26 bits, so two fit in what one top-up leaves. A length
// whose distance code did not fit the look takes a second one, in the distance code's own table,
// and up to 35 bits, so the buffer is topped up after it before another step, and before it
// where fewer are left. kSlow entries, and distance codes too long for their table, end the loop,
// to be walked carefully.
Walker::Walked Walker::walkFast() {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kLookupBits) - 1;
  constexpr std::uint64_t kDistanceMask = (std::uint64_t{1} << kTableBits) - 1;
  constexpr unsigned kLongestOneLook = kLookupBits + 13;
  constexpr unsigned kLongestTwoLooks = 12 + kTableBits + 13;
  std::uint64_t bits = bits_;
  unsigned available = available_;
  std::uint64_t produced = produced_;
  const unsigned char* next = next_;
  const std::uint32_t* table = blockLookup_->table.data();
  const std::uint32_t* distances = distanceCode_->table.data();
  const std::uint64_t window = window_;
  enum class Step : std::uint8_t { kOn, kRefill, kCareful, kRefused };
  const auto step = [&](std::uint32_t e) {
    unsigned taken = takenOf(e);
    std::uint64_t distance = 0;
    if ((e & (kSlow | kLengthOnly)) == 0) {
      const unsigned extra = distanceExtraOf(e);
      distance = kDistanceBases[distanceSymbolOf(e)] +
                 ((bits >> (taken - extra)) & ((std::uint64_t{1} << extra) - 1));
    } else {
      if ((e & kSlow) != 0) return Step::kCareful;
      if (available < kLongestTwoLooks) return Step::kRefill;
      const std::uint64_t rest = bits >> taken;
      const std::uint32_t d = distances[rest & kDistanceMask];
      if (d == 0 || kindOf(d) == kInvalid) return Step::kCareful;
      distance = baseOf(d) + ((rest >> bitsOf(d)) & ((std::uint64_t{1} << extraOf(d)) - 1));
      taken += bitsOf(d) + extraOf(d);
    }
    if ((distance > produced) | (distance > window)) return Step::kRefused;
    bits >>= taken;
    available -= taken;
    produced += producedOf(e);
    return Step::kOn;
  };
  Step last = Step::kOn;
  while (last_ - next >= 8) {
    std::uint64_t word;
    std::memcpy(&word, next, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    bits |= word << available;
    next += (63 - available) / 8;
    available |= 56;

    last = step(table[bits & kMask]);
    if (last != Step::kOn) break;
    // Only after a second look is a single one too long to follow.
    if (available < kLongestOneLook) continue;
    last = step(table[bits & kMask]);
    if (last == Step::kRefill) continue;
    if (last != Step::kOn) break;
  }
  bits_ = bits;
  available_ = available;
  produced_ = produced;
  next_ = next;
  return last == Step::kRefused ? Walked::kRefused : Walked::kWait;
}

bool Walker::symbols() {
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
        finishBlock();
        return true;
      case Walked::kWait:
        return false;
      case Walked::kRefused:
        return refuse();
    }
  }
}

}  // namespace edgewick::deflate
