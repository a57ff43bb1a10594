// Coding bands as literals alone: the codes it makes, and streams zlib reads back exactly, at
// block edges and with codes long enough to need limiting.
#include "deflate/literal_coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "deflate/huffman_lengths.h"
#include "support/fixtures.h"

namespace edgewick {
namespace {

// Counts in Fibonacci's proportions, which give the best code one length more per symbol.
std::vector<std::uint32_t> fibonacciCounts(std::size_t symbols) {
  std::vector<std::uint32_t> counts(symbols);
  std::uint32_t a = 1;
  std::uint32_t b = 1;
  for (std::uint32_t& count : counts) {
    count = a;
    const std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  return counts;
}

TEST(HuffmanLengths, CodesAreCompleteAndWithinTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> counts;
    unsigned limit;
  };
  std::vector<std::uint32_t> one(257, 0);
  one[65] = 1000;
  const std::vector<std::uint32_t> none(19, 0);
  std::vector<std::uint32_t> even(257, 5);
  const Case cases[] = {
      {"fibonacci, 30 symbols, 15 bits", fibonacciCounts(30), 15},
      {"fibonacci, 19 symbols, 7 bits", fibonacciCounts(19), 7},
      {"one symbol", one, 15},
      {"no symbols", none, 7},
      {"all alike", even, 15},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> lengths(c.counts.size(), 99);
    deflate::huffmanLengths(c.counts, c.limit, lengths);
    // Kraft's sum of a complete code is exactly one: in units of 2^-limit.
    std::uint64_t kraft = 0;
    std::size_t coded = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      ASSERT_LE(lengths[i], c.limit) << c.name;
      if (c.counts[i] != 0) {
        EXPECT_NE(lengths[i], 0) << c.name << ": symbol " << i;
      }
      if (lengths[i] != 0) {
        kraft += std::uint64_t{1} << (c.limit - lengths[i]);
        ++coded;
      }
    }
    EXPECT_GE(coded, 2u) << c.name;
    EXPECT_EQ(kraft, std::uint64_t{1} << c.limit) << c.name;
  }
}

TEST(LiteralCoding, ZlibReadsBackEveryBandAndItsSizeIsExact) {
  std::vector<unsigned char> fibonacci;
  // From the second count on: the end of block code is the other 1. 10944 bytes, one block.
  const std::vector<std::uint32_t> counts = fibonacciCounts(19);
  for (std::size_t value = 1; value < counts.size(); ++value) {
    fibonacci.insert(fibonacci.end(), counts[value], static_cast<unsigned char>(value * 13));
  }
  std::vector<unsigned char> everyValue(70000);
  std::uint32_t state = 3;
  for (unsigned char& byte : everyValue) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  struct Case {
    std::string name;
    std::vector<unsigned char> data;
  };
  const Case cases[] = {
      {"one byte", {42}},
      {"one value, a block and a byte", std::vector<unsigned char>(16385, 7)},
      {"one block exactly",
       std::vector<unsigned char>(everyValue.begin(), everyValue.begin() + 16384)},
      {"every value, several blocks", everyValue},
      {"codes longer than 15 bits at best", fibonacci},
  };
  const std::vector<unsigned char> tail = {1, 2, 3};
  for (const Case& c : cases) {
    for (const bool last : {false, true}) {
      deflate::ByteBuffer stream;
      const deflate::LiteralBlocks literals(c.data, last);
      literals.appendTo(stream);
      EXPECT_EQ(stream.size(), literals.size()) << c.name;
      if (!last) {
        // Another band's final block after it ends the stream.
        const deflate::LiteralBlocks end(tail, true);
        end.appendTo(stream);
      }
      std::vector<unsigned char> expected = c.data;
      if (!last) expected.insert(expected.end(), tail.begin(), tail.end());
      EXPECT_TRUE(test::rawInflated(stream, expected.size()) == expected)
          << c.name << ", last " << last;
    }
  }
}

}  // namespace
}  // namespace edgewick
