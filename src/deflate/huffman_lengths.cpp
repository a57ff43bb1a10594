#include "deflate/huffman_lengths.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace edgewick::deflate {
namespace {

constexpr std::size_t kMaxSymbols = 288;  // deflate's largest alphabet

}  // namespace

void huffmanLengths(std::span<const std::uint32_t> counts, unsigned limit,
                    std::span<unsigned char> lengths) {
  const std::size_t symbols = std::min(counts.size(), kMaxSymbols);
  std::array<std::uint64_t, kMaxSymbols> weights{};
  std::size_t occurring = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    weights[i] = counts[i];
    if (counts[i] != 0) ++occurring;
  }
  for (std::size_t i = 0; i < symbols && occurring < 2; ++i) {
    if (weights[i] == 0) {
      weights[i] = 1;
      ++occurring;
    }
  }
  std::fill(lengths.begin(), lengths.end(), 0);
  if (occurring < 2) return;  // an alphabet of one symbol has no code

  // Leaves first, then the merged nodes in the order they are made; each node's weight and the
  // node it was merged into.
  std::array<std::uint16_t, kMaxSymbols> order{};
  std::array<std::uint64_t, 2 * kMaxSymbols> weight{};
  std::array<std::uint16_t, 2 * kMaxSymbols> parent{};
  std::array<unsigned char, 2 * kMaxSymbols> depth{};
  for (;;) {
    std::size_t leaves = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
      if (weights[i] != 0) order[leaves++] = static_cast<std::uint16_t>(i);
    }
    // Ties go by symbol, so the code depends on the counts alone.
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(leaves),
                     [&](std::uint16_t a, std::uint16_t b) { return weights[a] < weights[b]; });
    for (std::size_t k = 0; k < leaves; ++k) weight[k] = weights[order[k]];
    // Huffman's construction with two queues, the sorted leaves and the merged nodes, whose
    // weights rise as they are made.
    std::size_t leaf = 0;
    std::size_t node = leaves;
    std::size_t made = leaves;
    const auto lightest = [&] {
      if (node < made && (leaf == leaves || weight[node] < weight[leaf])) return node++;
      return leaf++;
    };
    const std::size_t root = 2 * leaves - 2;
    while (made <= root) {
      const std::size_t first = lightest();
      const std::size_t second = lightest();
      weight[made] = weight[first] + weight[second];
      parent[first] = static_cast<std::uint16_t>(made);
      parent[second] = static_cast<std::uint16_t>(made);
      ++made;
    }
    // A node's parent was made after it, so walking down from the root finds every parent's
    // depth first.
    depth[root] = 0;
    unsigned deepest = 0;
    for (std::size_t k = root; k-- > 0;) {
      depth[k] = static_cast<unsigned char>(depth[parent[k]] + 1);
      deepest = std::max<unsigned>(deepest, depth[k]);
    }
    if (deepest <= limit) {
      for (std::size_t k = 0; k < leaves; ++k) lengths[order[k]] = depth[k];
      return;
    }
    for (std::size_t i = 0; i < symbols; ++i) weights[i] = (weights[i] + 1) / 2;
  }
}

}  // namespace edgewick::deflate
