#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace edgewick::test {

// `data` as a raw deflate stream from zlib's own deflate, at `level` and `strategy`, with a full
// flush after every `flushEvery` bytes but the last: each flush ends a block and adds an empty
// stored one. Nothing where zlib refuses the settings.
std::optional<std::vector<unsigned char>> rawDeflated(std::span<const unsigned char> data,
                                                      int level, int strategy,
                                                      std::size_t flushEvery = SIZE_MAX);

}  // namespace edgewick::test
