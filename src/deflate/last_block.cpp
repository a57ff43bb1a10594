/*
 * Feeds the whole stream to one Walker and reads its bit positions only once it has accepted and
 * finished it.
 */
#include "deflate/last_block.h"

#include "deflate/walker.h"

namespace edgewick::deflate {

std::optional<LastBlock> findLastBlock(std::span<const unsigned char> stream) {
  Walker walker;
  if (!walker.feed(stream) || !walker.finished()) return std::nullopt;
  return LastBlock{static_cast<std::size_t>(walker.finalBlockStart()),
                   static_cast<std::size_t>(walker.end())};
}

}  // namespace edgewick::deflate
