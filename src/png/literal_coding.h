#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace edgewick::png {

// Coding a band as literals alone, with no matches: better than any match finder's output on
// bands as noisy as a fine-textured photograph's, where short matches cost more than the
// literals they replace.

// The size in bytes the data would take coded as literals with one Huffman code made for it,
// rounded down, headers aside.
std::uint64_t literalSizeOf(std::span<const unsigned char> data);

// Appends `data` to `out` as raw deflate blocks of literals, with Huffman codes zlib fits to
// each stretch. Unless `last`, the blocks end with an empty stored block on a byte boundary and
// none of them is final, so that a following band's blocks can go on the stream; otherwise the
// last block is final. False when zlib or memory fails.
bool deflateLiterals(std::span<const unsigned char> data, bool last,
                     std::vector<unsigned char>& out);

}  // namespace edgewick::png
