#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace edgewick::deflate {

// Where a raw deflate stream's last block starts and where the stream ends, in bits from the
// start of its first byte, each byte's bits counted from the lowest.
struct LastBlock {
  std::size_t header = 0;  // the block's final bit
  std::size_t end = 0;     // just after its end-of-block code
};

// Walks the blocks of a raw deflate stream, decoding its codes without writing out what they
// stand for, up to the block marked final. Nothing when the stream is not valid deflate data or
// is cut short.
std::optional<LastBlock> findLastBlock(std::span<const unsigned char> stream);

}  // namespace edgewick::deflate
