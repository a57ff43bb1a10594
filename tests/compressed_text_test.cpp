// Compressed text is judged by the tool itself, so that libpng need not inflate what is sound:
// whatever the stream's shape, keyword or count, libgd's words come out, and only what a strict
// reader takes is carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/deflate_shapes.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

using test::Chunk;

std::vector<Chunk> plainImage(const test::TempDir& dir) {
  test::writePngFile(test::makeTrueColor(8, 8).get(), dir.file("plain.png"));
  return test::chunksOf(test::readBytes(dir.file("plain.png")));
}

// zTXt data: the keyword, its NUL, method 0, then `stream`; as compressed iTXt with `itxt`.
std::vector<unsigned char> textData(const std::string& keyword,
                                    const std::vector<unsigned char>& stream, bool itxt) {
  std::vector<unsigned char> data(keyword.begin(), keyword.end());
  data.push_back(0);
  if (itxt) data.push_back(1);                // compressed
  data.push_back(0);                          // zlib
  if (itxt) data.insert(data.end(), {0, 0});  // no language, no translated keyword
  data.insert(data.end(), stream.begin(), stream.end());
  return data;
}

struct Outcome {
  test::RunResult own;
  test::RunResult libgd;
  std::vector<Chunk> written;
};

Outcome frame(const test::TempDir& dir, const std::vector<Chunk>& chunks) {
  test::writeBytes(dir.file("in.png"), test::assemblePng(chunks));
  const test::BesideLibgd run =
      test::frameBesideLibgd(dir.file("in.png"), dir.file("out.png"), EDGEWICK_LIBGD_DECODE);
  Outcome outcome{run.own, run.libgd, {}};
  if (outcome.own.status == 0)
    outcome.written = test::chunksOf(test::readBytes(dir.file("out.png")));
  return outcome;
}

TEST(CompressedText, AStreamReachingPastItsDeclaredWindowIsLibpngsToJudge) {
  // 3,000 bytes of text, then a match 3,000 back, under a header that declares 256 bytes.
  std::vector<unsigned char> text;
  test::DeflateBlock block;
  for (unsigned i = 0; i < 3000; ++i) {
    text.push_back(static_cast<unsigned char>('a' + i * 7 % 26));
    block.tokens.push_back({test::DeflateToken::Kind::kLiteral, text.back(), 1});
  }
  block.tokens.push_back({test::DeflateToken::Kind::kMatch, 10, 3000});
  for (int i = 0; i < 10; ++i) text.push_back(text[text.size() - 3000]);
  test::fitCodes(block);
  const std::vector<test::DeflateBlock> blocks = {block};
  const std::vector<unsigned char> stream = test::zlibStreamOf(test::deflateOf(blocks), text, 0);

  const test::TempDir dir;
  for (const bool itxt : {false, true}) {
    for (const bool afterImage : {false, true}) {
      SCOPED_TRACE(std::string(itxt ? "iTXt" : "zTXt") + (afterImage ? " after" : " before") +
                   " the image data");
      std::vector<Chunk> chunks = plainImage(dir);
      const Chunk chunk{itxt ? "iTXt" : "zTXt", textData("Comment", stream, itxt)};
      chunks.insert(afterImage ? chunks.end() - 1 : chunks.begin() + 1, chunk);
      const Outcome outcome = frame(dir, chunks);
      EXPECT_EQ(outcome.own.err, outcome.libgd.err);
      EXPECT_EQ(outcome.own.status, outcome.libgd.status);
      // Whatever libgd says of it where it stands, a strict reader refuses it: not carried.
      EXPECT_EQ(std::count(outcome.written.begin(), outcome.written.end(), chunk), 0);
    }
  }
}

TEST(CompressedText, SoundTextOfEveryKeywordLengthReadsAsLibgdReadsIt) {
  // Long enough that the tool hands libpng a stand-in for each sound chunk.
  std::vector<unsigned char> text;
  for (int i = 0; i < 400; ++i) text.push_back(static_cast<unsigned char>(' ' + i * 37 % 90));
  const std::vector<unsigned char> stream = test::deflated(text);
  const test::TempDir dir;
  for (const bool itxt : {false, true}) {
    SCOPED_TRACE(itxt ? "iTXt" : "zTXt");
    std::vector<Chunk> chunks = plainImage(dir);
    for (std::size_t length = 0; length <= 79; ++length) {
      chunks.insert(chunks.end() - 1,
                    {itxt ? "iTXt" : "zTXt", textData(std::string(length, 'K'), stream, itxt)});
    }
    const Outcome outcome = frame(dir, chunks);
    EXPECT_EQ(outcome.own.err, outcome.libgd.err);
    EXPECT_EQ(outcome.own.status, outcome.libgd.status);
  }
}

TEST(CompressedText, TextPastLibpngsChunkCacheIsPassedOverAsLibpngPassesItOver) {
  const test::TempDir dir;
  std::vector<Chunk> chunks = plainImage(dir);
  const Chunk chunk{"zTXt", textData("k", test::deflated({'t', 'e', 'x', 't'}), false)};
  chunks.insert(chunks.begin() + 1, 1200, chunk);
  const Outcome outcome = frame(dir, chunks);
  EXPECT_NE(outcome.libgd.err, "");
  EXPECT_EQ(outcome.own.err, outcome.libgd.err);
  EXPECT_EQ(outcome.own.status, outcome.libgd.status);
}

}  // namespace
}  // namespace edgewick
