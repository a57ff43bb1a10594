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

// Walks a raw deflate stream up to the end of its final block. Nothing when zlib would refuse the
// stream, or it is cut short.
std::optional<LastBlock> findLastBlock(std::span<const unsigned char> stream);

}  // namespace edgewick::deflate
