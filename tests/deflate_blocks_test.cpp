// The block walk that joins bands, against streams zlib wrote: many blocks of each kind, codes
// longer than the walk's table, and streams cut short.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "deflate/last_block.h"

namespace edgewick {
namespace {

// Bytes whose frequencies fall off steeply, so that the rarest get codes of 12 bits and more.
std::vector<unsigned char> skewed(std::size_t size) {
  std::vector<unsigned char> data(size);
  std::uint32_t state = 7;
  for (unsigned char& byte : data) {
    state = state * 1664525u + 1013904223u;
    const auto group = static_cast<unsigned>(std::countr_zero(state | 0x8000u));  // 0..15
    byte = static_cast<unsigned char>(group * 16 + (state >> 28));
  }
  return data;
}

// A raw deflate stream with a flush every `flushEvery` bytes, which ends a block and adds an
// empty stored one; the final bit's position is where zlib reports the last block to start.
struct Written {
  std::vector<unsigned char> stream;
  std::size_t lastHeader = 0;
};

Written deflateWith(const std::vector<unsigned char>& data, int level, int strategy,
                    std::size_t flushEvery) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Written out;
  out.stream.resize(deflateBound(&z, data.size()) + 64 * (data.size() / flushEvery + 1));
  z.next_out = out.stream.data();
  z.avail_out = static_cast<uInt>(out.stream.size());
  for (std::size_t at = 0; at < data.size(); at += flushEvery) {
    const std::size_t length = std::min(flushEvery, data.size() - at);
    z.next_in = const_cast<unsigned char*>(data.data() + at);
    z.avail_in = static_cast<uInt>(length);
    const bool last = at + length == data.size();
    EXPECT_EQ(::deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH), last ? Z_STREAM_END : Z_OK);
  }
  out.stream.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(DeflateBlocks, FindsTheLastBlockOfStreamsZlibWrote) {
  const std::vector<unsigned char> data = skewed(3 << 20);
  struct Case {
    int level;
    int strategy;
    std::size_t flushEvery;
  } const cases[] = {
      {0, Z_DEFAULT_STRATEGY, 100000},  // stored blocks only
      {6, Z_FIXED, 70000},
      {6, Z_DEFAULT_STRATEGY, 1 << 20},
      {1, Z_HUFFMAN_ONLY, 5000},
      {9, Z_FILTERED, 3 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", strategy " << c.strategy);
    const Written written = deflateWith(data, c.level, c.strategy, c.flushEvery);
    const std::optional<deflate::LastBlock> last = deflate::findLastBlock(written.stream);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((last->end + 7) / 8, written.stream.size());
    EXPECT_NE(written.stream[last->header / 8] & (1u << (last->header % 8)), 0u);
    // Cut anywhere before its last byte, the stream is not taken.
    for (const std::size_t kept :
         {std::size_t{0}, std::size_t{1}, written.stream.size() / 3, written.stream.size() - 1}) {
      EXPECT_FALSE(deflate::findLastBlock(std::span{written.stream}.first(kept)).has_value())
          << kept;
    }
  }
}

}  // namespace
}  // namespace edgewick
