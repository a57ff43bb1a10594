// The deflate walker refuses exactly what zlib refuses and finds the end zlib finds, and an image
// whose data has any of those shapes frames exactly as libgd decodes it, with libgd's words.
#include "deflate/walker.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "deflate/last_block.h"
#include "support/deflate_shapes.h"
#include "support/fixtures.h"
#include "support/run_binary.h"
#include "support/zlib_deflate.h"

namespace edgewick {
namespace {

using test::DeflateBlock;
using test::DeflateToken;

bool zlibAccepts(const std::vector<unsigned char>& raw) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<unsigned char> out(1 << 20);
  z.next_in = const_cast<unsigned char*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

bool walkerAccepts(const std::vector<unsigned char>& raw, std::size_t piece) {
  deflate::Walker walker;
  for (std::size_t at = 0; at < raw.size(); at += piece) {
    walker.feed({raw.data() + at, std::min(piece, raw.size() - at)});
  }
  return walker.finished() && !walker.refused();
}

TEST(DeflateWalker, EveryShapeGetsZlibsVerdict) {
  for (const test::NamedShape& shape : test::deflateShapes()) {
    SCOPED_TRACE(shape.name);
    std::vector<unsigned char> raw = test::deflateOf(shape.blocks);
    const bool zlib = zlibAccepts(raw);
    EXPECT_EQ(walkerAccepts(raw, raw.size()), zlib);
    EXPECT_EQ(walkerAccepts(raw, 1), zlib);
    // Bytes after the stream, which neither looks at, put every symbol within the walker's fast
    // loop, whose tables the stream's own short end would not reach.
    raw.resize(raw.size() + 16, 0xA5);
    EXPECT_EQ(walkerAccepts(raw, raw.size()), zlib) << "followed by more bytes";
  }
}

// A match whose codes are short enough to be looked up whole, whose distance code takes a second
// look, or whose codes are left to the walk a symbol at a time: within the output so far, and a
// byte beyond it, inside a stream long enough for the fast loop. The distance codes' lengths run
// from 1 to 15 bits as the code is rotated under the distance used.
TEST(DeflateWalker, MatchesOfEveryCodeLengthGetZlibsVerdict) {
  constexpr unsigned kBefore = 3000;
  for (unsigned rotation = 0; rotation < 30; ++rotation) {
    for (const unsigned distance : {kBefore / 2, kBefore, kBefore + 1}) {
      DeflateBlock block;
      block.tokens.assign(kBefore, {DeflateToken::Kind::kLiteral, 0, 1});
      block.tokens.push_back({DeflateToken::Kind::kMatch, 14, distance});
      block.tokens.insert(block.tokens.end(), 40, {DeflateToken::Kind::kLiteral, 7, 1});
      std::vector<std::uint32_t> literals(286, 0);
      literals[0] = 1u << 20;
      literals[7] = 1u << 12;
      literals[256] = 1;
      literals[266] = 1u << 8;  // lengths 13 and 14
      block.literalLengths = test::completeLengths(literals);
      std::vector<std::uint32_t> distances(30);
      for (unsigned symbol = 0; symbol < 30; ++symbol) {
        distances[(symbol + rotation) % 30] = 1u << (29 - symbol);
      }
      block.distanceLengths = test::completeLengths(distances);
      std::vector<unsigned char> raw = test::deflateOf(std::span{&block, 1});
      SCOPED_TRACE(testing::Message() << "rotation " << rotation << ", distance " << distance);
      const bool zlib = zlibAccepts(raw);
      EXPECT_EQ(zlib, distance <= kBefore);
      EXPECT_EQ(walkerAccepts(raw, 1), zlib);
      raw.resize(raw.size() + 16, 0x5A);
      EXPECT_EQ(walkerAccepts(raw, raw.size()), zlib);
    }
  }
}

// Long blocks of random literals and matches under random codes, from short to 15 bits, so that
// every sequence of the fast loop's looks comes up (a second look followed by the longest single
// one among them); one in three has a distance a byte beyond the output somewhere in it.
TEST(DeflateWalker, RandomBlocksUnderRandomCodesGetZlibsVerdict) {
  std::mt19937 random(48);
  const auto skewed = [&](std::size_t count) {
    std::vector<std::uint32_t> counts(count);
    for (std::uint32_t& c : counts) c = 1u << (random() % 21);
    return counts;
  };
  for (int round = 0; round < 60; ++round) {
    DeflateBlock block;
    std::uint64_t produced = 0;
    const std::size_t wrong = round % 3 == 0 ? 20 + random() % 380 : SIZE_MAX;
    bool beyond = false;  // a distance a byte beyond the output was written
    for (std::size_t i = 0; i < 8000; ++i) {
      if (produced < 3 || (i != wrong && random() % 2 == 0)) {
        block.tokens.push_back(
            {DeflateToken::Kind::kLiteral, static_cast<unsigned>(random() % 256)});
        ++produced;
        continue;
      }
      const unsigned length = 3 + static_cast<unsigned>(random() % 256);
      const auto most = static_cast<unsigned>(std::min<std::uint64_t>(produced, 32768));
      beyond = beyond || (i == wrong && most < 32768);
      const unsigned distance = i == wrong ? most + 1 : 1 + static_cast<unsigned>(random() % most);
      block.tokens.push_back({DeflateToken::Kind::kMatch, length, distance});
      produced += length;
    }
    std::vector<std::uint32_t> literals = skewed(286);
    literals[256] = 1;
    block.literalLengths = test::completeLengths(literals);
    block.distanceLengths = test::completeLengths(skewed(30));
    std::vector<unsigned char> raw = test::deflateOf(std::span{&block, 1});
    SCOPED_TRACE(testing::Message() << "round " << round);
    const bool zlib = zlibAccepts(raw);
    EXPECT_EQ(zlib, !beyond);
    raw.resize(raw.size() + 16, 0xC3);
    EXPECT_EQ(walkerAccepts(raw, raw.size()), zlib);
    EXPECT_EQ(walkerAccepts(raw, 4096), zlib);
  }
}

// zlib's own streams, whose dynamic headers are longer than the check's bit buffer and whose
// codes run to 15 bits, are taken whole however they are cut.
TEST(DeflateWalker, TakesZlibsOwnStreamsOfEveryLevelAndStrategy) {
  // Bytes as skewed as can be, so that codes of 1 to 15 bits, and code-length codes of all 19
  // lengths, come out: how often each byte occurs halves from one to the next.
  std::vector<unsigned char> data(1 << 20);
  std::mt19937 random(1);
  for (unsigned char& byte : data) {
    const auto bits = static_cast<std::uint32_t>(random()) | 1u;
    byte = static_cast<unsigned char>(static_cast<unsigned>(std::countl_zero(bits)) * 3 +
                                      (random() & 1));
  }
  for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
    for (const int level : {1, 6, 9}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", strategy " + std::to_string(strategy));
      const std::optional<std::vector<unsigned char>> deflated =
          test::rawDeflated(data, level, strategy);
      ASSERT_TRUE(deflated.has_value());
      const std::vector<unsigned char>& raw = *deflated;
      for (const std::size_t piece : {raw.size(), std::size_t{65536}, std::size_t{1}}) {
        deflate::Walker walker;
        for (std::size_t at = 0; at < raw.size(); at += piece) {
          walker.feed({raw.data() + at, std::min(piece, raw.size() - at)});
        }
        EXPECT_TRUE(walker.finished() && !walker.refused()) << "in pieces of " << piece;
        EXPECT_EQ(walker.produced(), data.size());
        EXPECT_EQ((walker.end() + 7) / 8, raw.size());
      }
    }
  }
}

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

TEST(DeflateWalker, FindsTheLastBlockOfStreamsZlibWrote) {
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
    const std::optional<std::vector<unsigned char>> stream =
        test::rawDeflated(data, c.level, c.strategy, c.flushEvery);
    ASSERT_TRUE(stream.has_value());
    const std::optional<deflate::LastBlock> last = deflate::findLastBlock(*stream);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((last->end + 7) / 8, stream->size());
    EXPECT_NE((*stream)[last->header / 8] & (1u << (last->header % 8)), 0u);
    // Cut anywhere before its last byte, the stream is not taken.
    for (const std::size_t kept :
         {std::size_t{0}, std::size_t{1}, stream->size() / 3, stream->size() - 1}) {
      EXPECT_FALSE(deflate::findLastBlock(std::span{*stream}.first(kept)).has_value()) << kept;
    }
  }
}

// Zeros to the end of `rows` bytes after what the blocks stand for, in a final fixed block.
DeflateBlock zerosUpTo(std::size_t rows, const std::vector<DeflateBlock>& blocks) {
  std::size_t left = rows - test::bytesOf(blocks);
  DeflateBlock filler;
  filler.type = 1;
  if (left == rows) {  // a match needs a byte before it
    filler.tokens.push_back({DeflateToken::Kind::kLiteral, 0, 1});
    --left;
  }
  while (left >= 3) {
    const std::size_t length = std::min<std::size_t>(left, 258);
    filler.tokens.push_back({DeflateToken::Kind::kMatch, static_cast<unsigned>(length), 1});
    left -= length;
  }
  for (; left > 0; --left) filler.tokens.push_back({DeflateToken::Kind::kLiteral, 0, 1});
  return filler;
}

TEST(DeflateWalker, ImagesOfEveryShapeFrameAsLibgdDecodesThem) {
  // 8-bit RGB, with rows enough for the tool to inflate them itself where it can.
  constexpr std::uint32_t kWidth = 512;
  constexpr std::uint32_t kHeight = 171;
  constexpr std::size_t kRows = std::size_t{kHeight} * (kWidth * 3 + 1);
  const std::vector<unsigned char> header = {0, 0, 2, 0, 0, 0, 0, 171, 8, 2, 0, 0, 0};
  const test::TempDir dir;
  for (const test::NamedShape& shape : test::deflateShapes()) {
    std::vector<DeflateBlock> blocks = shape.blocks;
    for (DeflateBlock& block : blocks) block.final = false;
    blocks.push_back(zerosUpTo(kRows, blocks));
    const std::vector<unsigned char> stream =
        test::zlibStreamOf(test::deflateOf(blocks), std::vector<unsigned char>(kRows, 0));
    for (const std::size_t piece : {stream.size(), std::size_t{7}}) {
      SCOPED_TRACE(std::string(shape.name) + ", IDAT chunks of " + std::to_string(piece));
      std::vector<test::Chunk> chunks = {{"IHDR", header}};
      for (std::size_t at = 0; at < stream.size(); at += piece) {
        const auto from = stream.begin() + static_cast<std::ptrdiff_t>(at);
        chunks.push_back(
            {"IDAT",
             {from, from + static_cast<std::ptrdiff_t>(std::min(piece, stream.size() - at))}});
      }
      chunks.push_back({"IEND", {}});
      test::writeBytes(dir.file("in.png"), test::assemblePng(chunks));
      const test::BesideLibgd run =
          test::frameBesideLibgd(dir.file("in.png"), dir.file("out.png"), EDGEWICK_LIBGD_DECODE);
      EXPECT_EQ(run.own.status, run.libgd.status);
      EXPECT_EQ(run.own.err, run.libgd.err);
    }
  }
}

}  // namespace
}  // namespace edgewick
