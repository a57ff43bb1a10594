#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "deflate/codes.h"
#include "deflate/lookup.h"

namespace edgewick::deflate {

// Walks a raw deflate stream without writing out what it stands for, holding it to zlib's rules
// or stricter, so that a faster inflater's yes is never looser than zlib's, and telling where its
// final block starts and where the stream ends, for joining it to another. It refuses what zlib's
// inflate refuses: block type 3; stored lengths that disagree; more than 286 literal/length or 30
// distance codes; a code-length repeat with nothing before it or running past the lengths; no
// end-of-block code; over-subscribed codes, and incomplete ones but for zlib's allowance (a
// literal/length or distance code of a single one-bit code, or no distance code at all); a code
// that stands for nothing, literal/length symbols 286-287 and distance symbols 30-31; a distance
// beyond the output so far or beyond the window the stream declares. The stream may come in
// pieces of any size.
class Walker {
 public:
  // `window`: the largest distance the stream's header allows.
  explicit Walker(std::uint32_t window = 32768);

  // Walks the stream's next bytes, as far as its final block's end: false once it is refused.
  // Bytes after the final block are not looked at.
  bool feed(std::span<const unsigned char> bytes);

  bool refused() const { return state_ == State::kRefused; }
  // The final block's end-of-block code has been walked.
  bool finished() const { return state_ == State::kFinished; }
  // Bytes the stream stands for, so far.
  std::uint64_t produced() const { return produced_; }
  // In bits from the stream's start, each byte's counted from the lowest: the final block's
  // first bit (its final bit) and, once finished(), the bit after its end-of-block code.
  std::uint64_t finalBlockStart() const { return finalBlockStart_; }
  std::uint64_t end() const { return end_; }

 private:
  enum class State : std::uint8_t {
    kBlockHeader,
    kStoredLengths,
    kStoredBytes,
    kCounts,
    kCodeLengthLengths,
    kCodeLengths,
    kSymbols,
    kFinished,
    kRefused,
  };

  // Bits walked so far.
  std::uint64_t position() const {
    return (fedBefore_ + static_cast<std::uint64_t>(next_ - begin_)) * 8 - available_;
  }
  void refill();
  // Whether `count` bits are here, topping the buffer up first: false only once the bytes given
  // are all in it.
  bool have(unsigned count) {
    if (available_ < count) refill();
    return available_ >= count;
  }
  std::uint32_t take(unsigned count);
  bool step();
  bool blockHeader();
  bool storedLengths();
  bool storedBytes();
  bool counts();
  bool codeLengthLengths();
  bool codeLengths();
  bool endOfLengths();
  bool symbols();
  bool refuse();
  void finishBlock();
  enum class Walked : std::uint8_t { kSymbol, kBlockEnd, kWait, kRefused };
  // One literal, or length and distance, or the end of the block.
  Walked walkCarefully();
  Walked walkFast();

  std::uint32_t window_;
  State state_ = State::kBlockHeader;
  bool final_ = false;
  // Bits not yet walked, the lowest first; whole bytes come in from `next_`.
  std::uint64_t bits_ = 0;
  unsigned available_ = 0;
  const unsigned char* begin_ = nullptr;  // the bytes being fed
  const unsigned char* next_ = nullptr;
  const unsigned char* last_ = nullptr;  // just past them
  std::uint64_t fedBefore_ = 0;          // bytes of earlier feeds
  std::uint64_t finalBlockStart_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t storedLeft_ = 0;
  // A dynamic block's header while it is read.
  unsigned literalCount_ = 0;
  unsigned distanceCount_ = 0;
  unsigned lengthLengthCount_ = 0;
  unsigned lengthsRead_ = 0;
  std::array<unsigned char, 19> lengthLengths_{};
  std::array<unsigned char, 286 + 30> lengths_{};
  deflate::Code lengthCode_;
  deflate::Code literals_;
  deflate::Code distances_;
  const deflate::Code* literalCode_ = &literals_;  // the block's: its own, or the fixed codes
  const deflate::Code* distanceCode_ = &distances_;
  Lookup lookup_;
  const Lookup* blockLookup_ = &lookup_;
};

// The window a zlib stream's two header bytes declare, or nothing where zlib refuses them or they
// ask for a preset dictionary.
std::optional<std::uint32_t> zlibWindow(unsigned char method, unsigned char flags);

}  // namespace edgewick::deflate
