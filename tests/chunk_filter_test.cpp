/*
 * Checks which chunks dropUnusedChunks removes from a PNG held in memory. Each test assembles a
 * byte vector, lets the function edit it in place, and compares the result with a second vector,
 * either assembled from the chunks that should stay or copied beforehand. Payloads can be
 * placeholder text because only bytes are compared and no image is decoded here.
 */
#include "cli/chunk_filter.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace edgewick {
namespace {

using test::Chunk;

// Stops at the first NUL and leaves the terminator out: bytes("pixels") has six elements.
std::vector<unsigned char> bytes(const char* text) {
  return std::vector<unsigned char>(text, text + std::char_traits<char>::length(text));
}

const Chunk kHeader{"IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}};
const Chunk kData{"IDAT", bytes("pixels")};
const Chunk kEnd{"IEND", {}};

TEST(ChunkFilter, DropsUnusedAncillaryChunksAndKeepsTheRestInOrder) {
  // PLTE and tRNS stay, as does the unknown CRIT, whose capital first letter marks it critical;
  // prVt starts in lower case and goes. The two kData entries must remain separate chunks.
  const std::vector<Chunk> chunks = {kHeader,
                                     {"gAMA", bytes("gama")},
                                     {"PLTE", bytes("rgb")},
                                     {"tEXt", bytes("a\0b")},
                                     {"tRNS", bytes("t")},
                                     {"zTXt", bytes("zz")},
                                     kData,
                                     {"prVt", bytes("private")},
                                     {"CRIT", bytes("unknown critical")},
                                     kData,
                                     {"iTXt", {}},
                                     kEnd};
  std::vector<unsigned char> png = test::assemblePng(chunks);
  dropUnusedChunks(png);
  EXPECT_EQ(png, test::assemblePng({kHeader,
                                    {"PLTE", bytes("rgb")},
                                    {"tRNS", bytes("t")},
                                    kData,
                                    {"CRIT", bytes("unknown critical")},
                                    kData,
                                    kEnd}));
  // Filtering what is already filtered changes nothing.
  const std::vector<unsigned char> once = png;
  dropUnusedChunks(png);
  EXPECT_EQ(png, once);
}

TEST(ChunkFilter, LeavesWhatIsNotAChunkSequenceForTheDecoderToReject) {
  const std::vector<unsigned char> valid = test::assemblePng({kHeader, kData, kEnd});
  std::vector<unsigned char> badSignature = valid;
  // Byte 1 is the P of the PNG signature; the chunks behind it stay valid, so the signature alone
  // decides this case.
  badSignature[1] = 'p';
  std::vector<unsigned char> textFirst = test::assemblePng({{"tEXt", bytes("x")}, kHeader, kEnd});
  const std::vector<std::vector<unsigned char>> untouched = {
      {},
      bytes("not a png"),
      {valid.begin(), valid.begin() + 8},  // the signature alone
      badSignature,
      textFirst,                                         // libpng insists on IHDR first
      test::assemblePng({kHeader, {"t1XT", {}}, kEnd}),  // not a valid name: libpng rejects it
  };
  for (const std::vector<unsigned char>& input : untouched) {
    std::vector<unsigned char> png = input;
    dropUnusedChunks(png);
    EXPECT_EQ(png, input);
  }
}

TEST(ChunkFilter, KeepsTheBytesAfterTheLastWholeChunkAsTheyWere) {
  std::vector<unsigned char> head = test::assemblePng({kHeader, {"tEXt", bytes("t")}, kData});
  const std::vector<unsigned char> cut = test::assemblePng({{"zTXt", bytes("cut short")}});
  // Without the 8 signature bytes the chunk has 8 + 9 + 4 = 21 bytes; less the last 3 it has 18,
  // so the payload is whole but the CRC is not.
  const std::vector<unsigned char> tail(cut.begin() + 8, cut.end() - 3);  // runs past the end

  std::vector<unsigned char> png = head;
  png.insert(png.end(), tail.begin(), tail.end());
  dropUnusedChunks(png);
  std::vector<unsigned char> expected = test::assemblePng({kHeader, kData});
  // The complete tEXt goes, while the incomplete zTXt must survive although its type is one that
  // is dropped when whole.
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(png, expected);

  // Nothing after IEND is read as chunks.
  png = test::assemblePng({kHeader, kData, kEnd, {"tEXt", bytes("after")}});
  const std::vector<unsigned char> afterEnd = png;
  dropUnusedChunks(png);
  EXPECT_EQ(png, afterEnd);
}

}  // namespace
}  // namespace edgewick
