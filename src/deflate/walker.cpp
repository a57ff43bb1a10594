/*
 * Walks a raw deflate stream as a state machine that can stop at any byte and resume with the next
 * feed(). feed() calls step() until it returns false; each step tops up the bit buffer and runs
 * the stage named by state_, which sets the next one. A stage checks with have() that its bits are
 * here before it take()s them, so a wait loses nothing, and progress inside a stage lives in
 * members such as lengthsRead_ and storedLeft_. Dynamic headers pass through counts(),
 * codeLengthLengths() and codeLengths() to endOfLengths(), which readies the tables symbols()
 * reads.
 */
#include "deflate/walker.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace edgewick::deflate {
namespace {

// The most one code-length symbol and its repeat count take: 7 + 7.
constexpr unsigned kLongestLengthSymbol = 14;

}  // namespace

Walker::Walker(std::uint32_t window) : window_(window) {}

// Returns false so that a stage can end the walk with `return refuse()`. The state is final:
// step() does nothing more in it.
bool Walker::refuse() {
  state_ = State::kRefused;
  return false;
}

void Walker::refill() {
  if (last_ - next_ >= 8) {
    if (available_ < 56) {
      std::uint64_t word;
      std::memcpy(&word, next_, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      // With 10 bits held, 6 bytes are counted in, making 58. The word's bits above that stay in
      // bits_ uncounted, and later refills OR the same values over them.
      bits_ |= word << available_;
      const unsigned taken = (63 - available_) / 8;
      next_ += taken;
      available_ += taken * 8;
    }
    return;
  }
  // Near the end of the input a whole word cannot be read, so bytes go in singly while there is
  // room for eight more bits.
  while (available_ <= 56 && next_ < last_) {
    bits_ |= std::uint64_t{*next_++} << available_;
    available_ += 8;
  }
}

// `count` must not exceed available_, which would wrap below zero.
std::uint32_t Walker::take(unsigned count) {
  const auto value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << count) - 1));
  bits_ >>= count;
  available_ -= count;
  return value;
}

bool Walker::feed(std::span<const unsigned char> bytes) {
  begin_ = next_ = bytes.data();
  last_ = bytes.data() + bytes.size();
  while (step()) {
  }
  // What is in the bit buffer stays counted as walked past.
  fedBefore_ += static_cast<std::uint64_t>(next_ - begin_);
  // The caller's bytes are used only during the call; what was not walked is carried over in
  // bits_.
  begin_ = next_ = last_ = nullptr;
  return !refused();
}

// One stage of the walk; false where it waits for more bytes, or is over.
bool Walker::step() {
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

bool Walker::blockHeader() {
  if (!have(3)) return false;
  // Read before the final bit is taken, so that it points at that bit.
  const std::uint64_t start = position();
  final_ = take(1) != 0;
  if (final_) finalBlockStart_ = start;
  switch (take(2)) {
    case 0:
      // Whole bytes enter the buffer, so available_ % 8 is what is left of the current byte: 53
      // bits held means 5 to drop.
      take(available_ % 8);  // to the byte's end
      state_ = State::kStoredLengths;
      return true;
    case 1:
      literalCode_ = &fixedLiterals();
      distanceCode_ = &fixedDistances();
      blockLookup_ = &fixedLookup();
      state_ = State::kSymbols;
      return true;
    case 2:
      state_ = State::kCounts;
      return true;
    default:
      return refuse();
  }
}

bool Walker::storedLengths() {
  if (!have(32)) return false;
  const std::uint32_t length = take(16);
  // The second field is the first one's complement: length 5 comes with 0xFFFA, and 0xFFFA ^
  // 0xFFFF is 5.
  if ((take(16) ^ 0xFFFF) != length) return refuse();
  storedLeft_ = length;
  produced_ += length;
  state_ = State::kStoredBytes;
  return true;
}

bool Walker::storedBytes() {
  // The buffer holds whole bytes here, since the header was aligned, so if any stored bytes remain
  // after this loop it is empty. A block of length 0 goes straight to finishBlock().
  while (storedLeft_ > 0 && available_ >= 8) {
    take(8);
    --storedLeft_;
  }
  // The buffer's bits above those counted are bytes read ahead; the bytes skipped below are those
  // same bytes, so they must go too.
  if (available_ == 0) bits_ = 0;
  const auto skipped = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(storedLeft_, static_cast<std::uint64_t>(last_ - next_)));
  next_ += skipped;
  storedLeft_ -= skipped;
  if (storedLeft_ > 0) return false;
  finishBlock();
  return true;
}

void Walker::finishBlock() {
  if (!final_) {
    state_ = State::kBlockHeader;
    return;
  }
  state_ = State::kFinished;
  end_ = position();
}

bool Walker::counts() {
  if (!have(14)) return false;
  literalCount_ = take(5) + 257;
  distanceCount_ = take(5) + 1;
  lengthLengthCount_ = take(4) + 4;
  // Five bits can ask for up to 288 and 32 codes; this limit also keeps the lengths within
  // lengths_.
  if (literalCount_ > kLiteralLimit || distanceCount_ > kDistanceLimit) return refuse();
  // Only the first lengthLengthCount_ places of kLengthOrder are sent; the others must read as 0,
  // not as an earlier block's values.
  lengthLengths_.fill(0);
  lengthsRead_ = 0;
  state_ = State::kCodeLengthLengths;
  return true;
}

bool Walker::codeLengthLengths() {
  while (lengthsRead_ < lengthLengthCount_) {
    if (!have(3)) return false;
    lengthLengths_[kLengthOrder[lengthsRead_++]] = static_cast<unsigned char>(take(3));
  }
  // zlib takes no incomplete code-length code, and an empty one ends in no end-of-block code.
  const Shape shape = build(lengthCode_, lengthLengths_, Alphabet::kLengths);
  // Being complete, the code gives every bit pattern a symbol, which is why codeLengths() does not
  // test for an empty entry.
  if (shape.overSubscribed || !shape.complete) return refuse();
  lengthsRead_ = 0;
  state_ = State::kCodeLengths;
  return true;
}

bool Walker::codeLengths() {
  const unsigned total = literalCount_ + distanceCount_;
  while (lengthsRead_ < total) {
    if (available_ < kLongestLengthSymbol) refill();
    const std::uint32_t e = lengthCode_.table[bits_ & ((1u << kTableBits) - 1)];
    const unsigned codeBits = bitsOf(e);
    const unsigned symbol = baseOf(e);
    static constexpr std::array<unsigned char, 3> kRepeatBits = {2, 3, 7};
    const unsigned extra = symbol < 16 ? 0 : kRepeatBits[symbol - 16];
    // Code and repeat bits are checked together, so a wait never falls between them.
    if (!have(codeBits + extra)) return false;
    take(codeBits);
    if (symbol < 16) {
      lengths_[lengthsRead_++] = static_cast<unsigned char>(symbol);
      continue;
    }
    unsigned char repeated = 0;
    unsigned count = 0;
    if (symbol == 16) {
      if (lengthsRead_ == 0) return refuse();
      repeated = lengths_[lengthsRead_ - 1];
      count = 3 + take(2);
    } else {
      // Symbol 17 repeats zero 3 to 10 times, symbol 18 11 to 138 times.
      count = (symbol == 17 ? 3 : 11) + take(extra);
    }
    // The limit is the two counts together, as a repeat may run on from the literal lengths into
    // the distance lengths.
    if (lengthsRead_ + count > total) return refuse();
    std::fill_n(lengths_.begin() + lengthsRead_, count, repeated);
    lengthsRead_ += count;
  }
  return endOfLengths();
}

bool Walker::endOfLengths() {
  const std::span<const unsigned char> lengths{lengths_.data(), literalCount_ + distanceCount_};
  // literalCount_ is at least 257, so this index exists.
  if (lengths[kEndOfBlock] == 0) return refuse();
  // zlib's one allowance for incomplete codes: a single code of one bit, or no distance code.
  const Shape literals = build(literals_, lengths.first(literalCount_), Alphabet::kLiterals);
  if (literals.overSubscribed || (!literals.complete && literals.longest != 1)) return refuse();
  const Shape distances = build(distances_, lengths.subspan(literalCount_), Alphabet::kDistances);
  if (distances.overSubscribed || (!distances.complete && distances.longest > 1)) return refuse();
  // Comes after both over-subscription checks, which buildLookup() relies on. The pointers are set
  // again because an earlier fixed block may have left them on the fixed codes.
  buildLookup(lookup_, lengths.first(literalCount_), lengths.subspan(literalCount_));
  literalCode_ = &literals_;
  distanceCode_ = &distances_;
  blockLookup_ = &lookup_;
  state_ = State::kSymbols;
  return true;
}

std::optional<std::uint32_t> zlibWindow(unsigned char method, unsigned char flags) {
  // For example 0x78 0x9C: method 8, window field 7, no dictionary bit, and 30876 = 31 * 996, so
  // the window is 1 << 15 = 32768.
  if ((method & 0x0F) != 8 || (method >> 4) > 7 || (flags & 0x20) != 0 ||
      (unsigned{method} * 256 + flags) % 31 != 0) {
    return std::nullopt;
  }
  return std::uint32_t{1} << ((method >> 4) + 8);
}

}  // namespace edgewick::deflate
