#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "deflate/byte_buffer.h"

namespace edgewick::deflate {

// Coding a band as literals alone, with no matches: better than any match finder's output on
// bands as noisy as a fine-textured photograph's, where short matches cost more than the
// literals they replace.

// How often each byte value occurs in some data.
using ByteCounts = std::array<std::uint64_t, 256>;
ByteCounts countBytes(std::span<const unsigned char> data);

// The size in bytes data of these counts would take coded as literals with one Huffman code made
// for it (its lengths limited to 15 bits, as deflate has them), rounded down, headers aside.
std::uint64_t literalSizeOf(const ByteCounts& counts);

// `data` as raw deflate blocks of literals, each for a stretch of it with a Huffman code of its
// own, sized before anything is written: a band is coded this way only once it is known to come
// out smaller, with no compressor's state and no second copy of the output.
class LiteralBlocks {
 public:
  // Unless `last`, the blocks end with an empty stored block on a byte boundary and none of them
  // is final, so that a following band's blocks can go on the stream; otherwise the last block
  // is final. `data` must outlive the object.
  LiteralBlocks(std::span<const unsigned char> data, bool last);

  // The bytes appendTo() adds from a byte boundary.
  std::size_t size() const { return size_; }

  void appendTo(ByteBuffer& out) const;

 private:
  std::span<const unsigned char> data_;
  bool last_;
  std::size_t size_ = 0;
};

}  // namespace edgewick::deflate
