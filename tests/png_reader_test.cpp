/*
 * Checks how png::readPng divides a PNG into the bytes libpng is to decode and the chunks carried
 * separately. Inputs are assembled from chunks, some then cut or altered, and readBoth reads each
 * from disk and from a memory stream before the tests compare the result. One test covers which
 * chunks go where, the other what is passed on from malformed, cut or oversized input. The image
 * data is no real zlib stream, so only bytes are compared.
 */
#include <gtest/gtest.h>

#include "io/file_handle.h"
#include "support/fixtures.h"
#include "support/whole_png.h"

namespace edgewick {
namespace {

using test::Chunk;

using namespace std::string_view_literals;

// Takes a string_view so that a literal with the sv suffix keeps its NUL bytes; without the
// suffix, "a\0b" would end after the a.
std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

const Chunk kHeader{"IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}};
const Chunk kData{"IDAT", bytes("pixels")};
const Chunk kEnd{"IEND", {}};

// Reads `input` both as a stream (no size known) and as a regular file; both must agree.
png::PngInput readBoth(const std::vector<unsigned char>& input) {
  const test::TempDir dir;
  test::writeBytes(dir.file("in.png"), input);
  const io::FilePtr file{std::fopen(dir.file("in.png").c_str(), "rb")};
  std::optional<png::PngInput> fromFile = png::readPng(file.get());

  std::vector<unsigned char> copy = input;
  copy.push_back(0);  // fmemopen wants a non-empty buffer
  // The stream's length is input.size(), so the added byte is not read. It reads from copy
  // directly, which is declared first and so destroyed after it.
  const io::FilePtr stream{fmemopen(copy.data(), input.size(), "rb")};
  std::optional<png::PngInput> fromStream = png::readPng(stream.get());
  EXPECT_TRUE(fromFile && fromStream);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
  // above and this return avoids dereferencing an empty optional.
  if (!fromFile || !fromStream) return {};
  EXPECT_EQ(fromFile->decodable, fromStream->decodable);
  EXPECT_EQ(fromFile->carried, fromStream->carried);
  return *fromFile;
}

// Yields bare chunks, with length, type and CRC, to append to a PNG that already has its
// signature.
std::vector<unsigned char> withoutSignature(const std::vector<Chunk>& chunks) {
  const std::vector<unsigned char> png = test::assemblePng(chunks);
  return {png.begin() + 8, png.end()};
}

TEST(PngReader, HandsLibpngTheFileAsItIsAndSetsAsideWhatIsCarried) {
  Chunk damagedText{"tEXt", bytes("b\0damaged"sv)};
  std::vector<unsigned char> damaged = withoutSignature({damagedText});
  damaged.back() ^= 0xFF;  // its CRC
  std::vector<unsigned char> input = test::assemblePng({kHeader,
                                                        {"gAMA", {0, 0, 0xB1, 0x8F}},
                                                        {"PLTE", bytes("rgb")},
                                                        {"tEXt", bytes("a\0b"sv)},
                                                        {"tRNS", bytes("t")},
                                                        {"tIME", bytes("1234567")},
                                                        kData,
                                                        {"prVt", bytes("private")},
                                                        {"CRIT", bytes("unknown critical")},
                                                        kData,
                                                        {"t1XT", {}},  // not a valid name
                                                        {"iTXt", bytes("k\0\0\0\0\0v"sv)}});
  input.insert(input.end(), damaged.begin(), damaged.end());
  // IEND is appended by hand because the damaged chunk has to come before it.
  const std::vector<unsigned char> end = withoutSignature({kEnd});
  input.insert(input.end(), end.begin(), end.end());

  const png::PngInput read = readBoth(input);
  // libpng sees what libgd's reader would, damaged chunks and all, so that it says what it would.
  EXPECT_EQ(read.decodable, input);
  // Whole chunks in file order, including the text after the image data. The damaged text is not
  // carried, nor are PLTE, tRNS, tIME and the private, unknown and misnamed chunks.
  EXPECT_EQ(read.carried, withoutSignature({{"gAMA", {0, 0, 0xB1, 0x8F}},
                                            {"tEXt", bytes("a\0b"sv)},
                                            {"iTXt", bytes("k\0\0\0\0\0v"sv)}}));
}

TEST(PngReader, StopsWhereTheBytesCannotBeAPng) {
  const std::vector<unsigned char> valid = test::assemblePng({kHeader, kData, kEnd});
  std::vector<unsigned char> badSignature = valid;
  badSignature[1] = 'p';
  const std::vector<unsigned char> upToData = test::assemblePng({kHeader, kData});
  std::vector<unsigned char> hugeLength = upToData;
  // 0x80000000 is 2^31, one more than PNG allows. The length and type are expected to be passed
  // on, the bytes 1, 2, 3 dropped.
  const std::vector<unsigned char> hugeHeader = {0x80, 0, 0, 0, 'I', 'D', 'A', 'T', 1, 2, 3};
  hugeLength.insert(hugeLength.end(), hugeHeader.begin(), hugeHeader.end());
  std::vector<unsigned char> hugeHeaderOnly = upToData;
  hugeHeaderOnly.insert(hugeHeaderOnly.end(), hugeHeader.begin(), hugeHeader.begin() + 8);
  std::vector<unsigned char> dataCutShort = upToData;
  const std::vector<unsigned char> moreData = withoutSignature({kData});
  // The chunk has 4 + 4 + 6 + 4 = 18 bytes; the 15 kept hold all its data and one byte of its CRC.
  dataCutShort.insert(dataCutShort.end(), moreData.begin(), moreData.end() - 3);
  std::vector<unsigned char> cutShort = upToData;
  const std::vector<unsigned char> zText =
      withoutSignature({{"zTXt", std::vector<unsigned char>(100, 'z')}});
  cutShort.insert(cutShort.end(), zText.begin(), zText.end() - 3);
  std::vector<unsigned char> declaredGigabyte = upToData;
  // 0x3FFFFFFF is 1,073,741,823, a length PNG allows, but only three data bytes follow.
  const std::vector<unsigned char> gigabyteHeader = {0x3F, 0xFF, 0xFF, 0xFF, 't', 'E',
                                                     'X',  't',  'k',  0,    'v'};
  declaredGigabyte.insert(declaredGigabyte.end(), gigabyteHeader.begin(), gigabyteHeader.end());
  // A text too long for libpng, whose handler would allocate all of it, goes in as a small one.
  const Chunk standIn{"tEXt", {'k', 0}};
  std::vector<unsigned char> gigabyteStandIn = upToData;
  const std::vector<unsigned char> standInChunk = withoutSignature({standIn});
  // Only the small chunk's length and type, since the large one's data is cut short too.
  gigabyteStandIn.insert(gigabyteStandIn.end(), standInChunk.begin(), standInChunk.begin() + 8);
  // One byte above libpng's default limit of 8,000,000. This text is complete, so a complete small
  // chunk replaces it and IEND still follows.
  const std::vector<unsigned char> longText = test::assemblePng(
      {kHeader, kData, {"tEXt", std::vector<unsigned char>(8'000'001, 'k')}, kEnd});
  const std::vector<unsigned char> longTextStandIn =
      test::assemblePng({kHeader, kData, standIn, kEnd});
  std::vector<unsigned char> afterEnd = valid;
  const std::vector<unsigned char> more(100000, 0xAB);
  afterEnd.insert(afterEnd.end(), more.begin(), more.end());
  const std::vector<unsigned char> textFirst =
      test::assemblePng({{"tEXt", bytes("x")}, kHeader, kData, kEnd});

  struct Case {
    const char* name;
    std::vector<unsigned char> input;
    std::vector<unsigned char> decodable;
  };
  // A wrong signature ends the reading after eight bytes, hence "not a pn" from the 16 bytes of
  // text.
  const Case cases[] = {
      {"empty", {}, {}},
      {"text", bytes("not a png at all"), bytes("not a pn")},
      {"bad signature", badSignature, {badSignature.begin(), badSignature.begin() + 8}},
      {"signature alone", {valid.begin(), valid.begin() + 8}, {valid.begin(), valid.begin() + 8}},
      // libpng rejects the length itself.
      {"length over 2^31 - 1", hugeLength, hugeHeaderOnly},
      // What libpng reads the image from goes on as far as it goes, for libpng to report.
      {"image data cut short", dataCutShort, dataCutShort},
      {"text cut short", cutShort, cutShort},
      {"declared gigabyte", declaredGigabyte, gigabyteStandIn},
      {"text too long for libpng", longText, longTextStandIn},
      {"data after IEND", afterEnd, valid},
      {"text before the header", textFirst, textFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readBoth(c.input).decodable, c.decodable);
  }
}

}  // namespace
}  // namespace edgewick
