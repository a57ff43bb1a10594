#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace edgewick::png {

// Coding a band as literals alone, with no matches: better than any match finder's output on
// bands as noisy as a fine-textured photograph's, where short matches cost more than the
// literals they replace.

// How often each byte value occurs in some data.
using ByteCounts = std::array<std::uint64_t, 256>;
ByteCounts countBytes(std::span<const unsigned char> data);

// The size in bytes data of these counts would take coded as literals with one Huffman code made
// for it, rounded down, headers aside.
std::uint64_t literalSizeOf(const ByteCounts& counts);

// Appends `data` to `out` as raw deflate blocks of literals, with Huffman codes zlib fits to
// each stretch. Unless `last`, the blocks end with an empty stored block on a byte boundary and
// none of them is final, so that a following band's blocks can go on the stream; otherwise the
// last block is final. False when zlib or memory fails.
bool deflateLiterals(std::span<const unsigned char> data, bool last,
                     std::vector<unsigned char>& out);

}  // namespace edgewick::png
