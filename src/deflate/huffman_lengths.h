#pragma once

#include <cstdint>
#include <span>

namespace edgewick::deflate {

// The code lengths of a Huffman code for symbols occurring `counts` times, none longer than
// `limit` bits, into `lengths` (as many as `counts`; 0 for a symbol that never occurs). Where
// the best code has longer ones, the counts are halved, rounding up, until it has none: the
// code is then a little worse for the rarest symbols only. At least two symbols get a code, the
// lowest numbered ones that occur and, where fewer occur, the lowest that do not, so that the
// code is complete, as every deflate decoder requires. `limit` must be at least the bits that
// as many symbols as `counts` need with equal lengths.
void huffmanLengths(std::span<const std::uint32_t> counts, unsigned limit,
                    std::span<unsigned char> lengths);

}  // namespace edgewick::deflate
