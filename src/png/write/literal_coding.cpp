#include "png/write/literal_coding.h"

#include <algorithm>
#include <array>
#include <vector>

#include "png/write/zlib_deflater.h"

namespace edgewick::png {

ByteCounts countBytes(std::span<const unsigned char> data) {
  // Four tables, so that a run of one value does not wait on its own count.
  std::array<ByteCounts, 4> counts{};
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < data.size(); ++i) ++counts[0][data[i]];
  for (std::size_t value = 0; value < 256; ++value) {
    counts[0][value] += counts[1][value] + counts[2][value] + counts[3][value];
  }
  return counts[0];
}

std::uint64_t literalSizeOf(const ByteCounts& counts) {
  std::vector<std::uint64_t> leaves{1};  // the end-of-block code
  for (const std::uint64_t count : counts) {
    if (count != 0) leaves.push_back(count);
  }
  std::sort(leaves.begin(), leaves.end());
  // Huffman's construction with two queues, the leaves and the merged nodes, both in rising
  // order: every merge adds its weight once for each level it puts its leaves down, so the sum
  // of the merged weights is the coded size in bits.
  std::vector<std::uint64_t> merged;
  merged.reserve(leaves.size());
  std::size_t leaf = 0;
  std::size_t node = 0;
  const auto lightest = [&] {
    if (node < merged.size() && (leaf == leaves.size() || merged[node] < leaves[leaf])) {
      return merged[node++];
    }
    return leaves[leaf++];
  };
  std::uint64_t bits = 0;
  while ((leaves.size() - leaf) + (merged.size() - node) > 1) {
    const std::uint64_t first = lightest();
    const std::uint64_t weight = first + lightest();
    merged.push_back(weight);
    bits += weight;
  }
  return bits / 8;
}

bool deflateLiterals(std::span<const unsigned char> data, bool last,
                     std::vector<unsigned char>& out) {
  // Coding literals alone, the window only holds input on its way to the coder and changes
  // nothing in the output; zlib's usual one keeps it from refilling often. memLevel sets the
  // size of the blocks, each with codes of its own.
  ZlibDeflater deflater(1, -15, 8, Z_HUFFMAN_ONLY);
  return deflater.compress(data, last ? Z_FINISH : Z_SYNC_FLUSH, out);
}

}  // namespace edgewick::png
