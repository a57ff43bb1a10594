// What the framed copy keeps of its input: the chunks that say how to show the picture, its
// physical size and its description, byte for byte, and nothing that belonged to the source's
// depth, palette or time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

using test::Chunk;

// Copies the whole view, NULs included. Data with NULs inside therefore comes as a string_view
// with an explicit length, because a bare literal would end at its first NUL: "Title\0Framed"
// needs 12, which is 5 letters, the NUL and 6 letters.
std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Most significant byte first, the order that PNG and ICC both use: 0x2E23 becomes 00 00 2E 23.
void append32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}

// An ICC profile without tags for the colour space given, as an iCCP chunk's data, with a D50
// illuminant unless told otherwise. Its tail is noise: libpng takes an iCCP chunk of under 92
// bytes for a broken one.
std::vector<unsigned char> iccp(std::string_view colourSpace,
                                std::uint32_t illuminantX = 0x0000F6D6u) {
  // The header states this length and the loop at the end fills the profile up to it, so the two
  // agree. If they differed, the profile could be refused for that instead of for what a case
  // means to test.
  constexpr std::uint32_t kLength = 512;
  std::vector<unsigned char> profile;
  append32(profile, kLength);
  append32(profile, 0);
  append32(profile, 0x02100000);  // version 2.1
  // Three four-byte fields at offsets 12, 16 and 20. The colour space must be four characters,
  // padded with a space as in "RGB ", or the field after it lands at the wrong offset.
  for (std::string_view field : {std::string_view{"mntr"}, colourSpace, std::string_view{"XYZ "}}) {
    profile.insert(profile.end(), field.begin(), field.end());
  }
  profile.resize(36, 0);  // the date
  // The signature belongs at offset 36, which is why the resize before it counts from the
  // profile's start and not from the last field.
  for (char c : std::string_view{"acsp"}) profile.push_back(static_cast<unsigned char>(c));
  profile.resize(68, 0);  // platform, flags, device, attributes, rendering intent
  // X, Y and Z in 16.16 fixed point: 0xF6D6 / 65536 is about 0.9642, 0x10000 is 1 and 0xD32D /
  // 65536 is about 0.8249, which is D50. Passing 0x00010000 for X makes it 1.0 and changes nothing
  // else in the header.
  for (std::uint32_t v : {illuminantX, 0x00010000u, 0x0000D32Du}) append32(profile, v);
  profile.resize(128, 0);
  append32(profile, 0);  // no tags
  // Starts at 132, after the 128-byte header and the four-byte tag count. The product wraps modulo
  // 2^32 and its top byte is taken, so the bytes repeat from run to run and yet hardly compress.
  for (std::uint32_t i = 132; i < kLength; ++i) {
    profile.push_back(static_cast<unsigned char>(i * 2654435761u >> 24));
  }
  // 13 bytes: the 11 letters of the keyword, its NUL, and the compression method 0.
  std::vector<unsigned char> data = bytes(std::string_view{"ICC profile\0\0", 13});
  const std::vector<unsigned char> packed = test::deflated(profile);
  data.insert(data.end(), packed.begin(), packed.end());
  return data;
}

// White, red, green and blue as x, y pairs, in units of 1/100000; sRGB's by default.
std::vector<unsigned char> chrm(std::array<std::uint32_t, 8> values = {31270, 32900, 64000, 33000,
                                                                       30000, 60000, 15000, 6000}) {
  std::vector<unsigned char> data;
  for (std::uint32_t v : values) append32(data, v);
  return data;
}

std::vector<unsigned char> corruptIccp() {
  std::vector<unsigned char> data = bytes(std::string_view{"ICC profile\0\0", 13});
  // 78 9C is a valid zlib header, so the keyword, the method and the header all pass. The next
  // byte, 0xFF, opens a deflate block of the reserved type 3, and inflating fails there.
  const std::vector<unsigned char> garbage = {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0x00, 0x13, 0x37};
  data.insert(data.end(), garbage.begin(), garbage.end());
  return data;
}

// One chunk and its expected fate. With `kept`, the output must hold the chunk unchanged straight
// after IHDR; without it, the output must be the same as if the chunk had never been there.
struct ChunkCase {
  const char* name;
  Chunk chunk;
  bool kept;
};

// Wraps a profile of exactly 128 bytes around the length given. With 128 the length is true, but
// the data ends where the tag count should begin, and the signature at offset 36 is left as zeros.
std::vector<unsigned char> iccpDeclaring(std::uint32_t declaredLength) {
  std::vector<unsigned char> data = iccp("RGB ");
  // Rebuild the profile with another declared length in its first four bytes.
  std::vector<unsigned char> profile;
  append32(profile, declaredLength);
  profile.resize(16, 0);
  // Colour space and connection space at offsets 16 and 20, so the profile does call itself RGB.
  for (char c : std::string_view{"RGB XYZ "}) profile.push_back(static_cast<unsigned char>(c));
  profile.resize(128, 0);
  data = bytes(std::string_view{"ICC profile\0\0", 13});
  const std::vector<unsigned char> packed = test::deflated(profile);
  data.insert(data.end(), packed.begin(), packed.end());
  return data;
}

// Lays out zTXt data: keyword, NUL, method byte, zlib stream. The stream is sound whatever
// `method` says, so a case with method 1 can only fail on that byte.
std::vector<unsigned char> compressedText(std::string_view keyword, unsigned char method) {
  std::vector<unsigned char> data = bytes(keyword);
  data.push_back(0);
  data.push_back(method);
  const std::vector<unsigned char> packed = test::deflated(bytes("a comment"));
  data.insert(data.end(), packed.begin(), packed.end());
  return data;
}

// Whether each chunk, standing alone before the image data, is carried when a band is painted.
const std::vector<ChunkCase>& chunkCases() {
  // Built once and shared by each kind of source image. Many refused cases are one step from a
  // sound one: 64000 + 36001 is 100001, just over 1 in cHRM's units, and the primaries on a line
  // all have y = x / 2. In the sCAL strings the literal is split after the hex escape, since the
  // digits that follow would otherwise be read as part of it.
  static const std::vector<ChunkCase> cases = {
      {"cICP", {"cICP", {1, 13, 0, 1}}, true},
      {"cICP with a YCbCr matrix", {"cICP", {1, 1, 1, 1}}, false},
      {"cICP of 3 bytes", {"cICP", {1, 13, 0}}, false},
      {"iCCP RGB", {"iCCP", iccp("RGB ")}, true},
      {"iCCP grey", {"iCCP", iccp("GRAY")}, false},
      {"iCCP corrupt", {"iCCP", corruptIccp()}, false},
      {"iCCP of a bare header", {"iCCP", iccpDeclaring(128)}, false},
      {"iCCP keyword with a leading space",
       {"iCCP",
        [] {
          std::vector<unsigned char> data = iccp("RGB ");
          // Only the keyword is spoilt; the profile behind it is the one that the "iCCP RGB" case
          // expects to be kept.
          data.insert(data.begin(), ' ');
          return data;
        }()},
       false},
      {"sRGB", {"sRGB", {0}}, true},
      {"sRGB empty", {"sRGB", {}}, false},
      {"sRGB intent 4", {"sRGB", {4}}, false},
      {"gAMA", {"gAMA", {0, 0, 0xB1, 0x8F}}, true},
      {"gAMA empty", {"gAMA", {}}, false},
      {"gAMA of 0", {"gAMA", {0, 0, 0, 0}}, false},
      {"gAMA out of libpng's range", {"gAMA", {0x83, 0x00, 0xB1, 0x8F}}, false},
      {"cHRM", {"cHRM", chrm()}, true},
      {"cHRM all 0xFF", {"cHRM", std::vector<unsigned char>(32, 0xFF)}, false},
      // What PNG itself rules out, whichever libpng reads it.
      {"cHRM with an x over 1",
       {"cHRM", chrm({31270, 32900, 100001, 0, 30000, 60000, 15000, 6000})},
       false},
      {"cHRM with x + y over 1",
       {"cHRM", chrm({31270, 32900, 64000, 36001, 30000, 60000, 15000, 6000})},
       false},
      {"cHRM with a white point's y of 0",
       {"cHRM", chrm({31270, 0, 64000, 33000, 30000, 60000, 15000, 6000})},
       false},
      {"cHRM whose primaries lie on a line",
       {"cHRM", chrm({31270, 32900, 60000, 30000, 40000, 20000, 20000, 10000})},
       false},
      {"gAMA at libpng's least", {"gAMA", {0, 0, 0, 16}}, true},
      {"gAMA under libpng's least", {"gAMA", {0, 0, 0, 15}}, false},
      {"gAMA at libpng's most", {"gAMA", {0x25, 0x40, 0xBE, 0x40}}, true},
      {"gAMA over libpng's most", {"gAMA", {0x25, 0x40, 0xBE, 0x41}}, false},
      {"iCCP whose illuminant is not D50", {"iCCP", iccp("RGB ", 0x00010000)}, false},
      {"cHRM of 31 bytes",
       {"cHRM",
        [] {
          std::vector<unsigned char> data = chrm();
          data.pop_back();
          return data;
        }()},
       false},
      {"mDCv", {"mDCv", std::vector<unsigned char>(24, 7)}, true},
      {"mDCV", {"mDCV", std::vector<unsigned char>(24, 7)}, true},
      {"mDCV of 23 bytes", {"mDCV", std::vector<unsigned char>(23, 7)}, false},
      // The band changes the content's light, and without a PQ cICP it cannot be measured.
      {"cLLi under a band", {"cLLi", {0, 0, 0x27, 0x10, 0, 0, 0x03, 0xE8}}, false},
      {"cLLI under a band", {"cLLI", {0, 0, 0x27, 0x10, 0, 0, 0x03, 0xE8}}, false},
      {"pHYs 300 dpi", {"pHYs", {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}}, true},
      {"pHYs 12345 per metre", {"pHYs", {0, 0, 0x30, 0x39, 0, 0, 0x30, 0x39, 1}}, true},
      {"pHYs aspect ratio only", {"pHYs", {0, 0, 0, 2, 0, 0, 0, 1, 0}}, true},
      {"pHYs of 3 bytes", {"pHYs", {0, 0, 1}}, false},
      {"pHYs of 8 bytes", {"pHYs", {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23}}, false},
      {"pHYs unit 2", {"pHYs", {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 2}}, false},
      {"sCAL",
       {"sCAL", bytes(std::string_view{"\x01"
                                       "0.25\0"
                                       "1.5e-1",
                                       12})},
       true},
      {"sCAL unit 3",
       {"sCAL", bytes(std::string_view{"\x03"
                                       "1\0"
                                       "1",
                                       4})},
       false},
      {"sCAL of zero width",
       {"sCAL", bytes(std::string_view{"\x01"
                                       "0.0\0"
                                       "1",
                                       6})},
       false},
      {"sCAL with one number",
       {"sCAL", bytes(std::string_view{"\x02"
                                       "12",
                                       3})},
       false},
      {"oFFs", {"oFFs", {0, 0, 0, 10, 0xFF, 0xFF, 0xFF, 0xF6, 1}}, true},
      {"oFFs unit 2", {"oFFs", {0, 0, 0, 10, 0, 0, 0, 20, 2}}, false},
      {"tEXt", {"tEXt", bytes(std::string_view{"Title\0Framed", 12})}, true},
      {"tEXt without a separator", {"tEXt", bytes("Title")}, false},
      {"tEXt keyword with a leading space",
       {"tEXt", bytes(std::string_view{" Title\0x", 8})},
       false},
      {"tEXt keyword with a trailing space",
       {"tEXt", bytes(std::string_view{"Title \0x", 8})},
       false},
      {"tEXt keyword with doubled spaces", {"tEXt", bytes(std::string_view{"A  B\0x", 6})}, false},
      {"tEXt keyword of 80 letters",
       {"tEXt",
        [] {
          // One letter more than the 79 that PNG allows in a keyword.
          std::vector<unsigned char> data(80, 'k');
          data.push_back(0);
          return data;
        }()},
       false},
      {"tEXt with a NUL in its text", {"tEXt", bytes(std::string_view{"Title\0a\0b", 9})}, false},
      {"zTXt", {"zTXt", compressedText("Comment", 0)}, true},
      {"zTXt whose data does not inflate",
       {"zTXt",
        [] {
          // The compressed data itself stays intact, so this case is refused only if the checksum
          // at the stream's end is verified too.
          std::vector<unsigned char> data = compressedText("Comment", 0);
          data.back() ^= 0x55;  // the Adler-32
          return data;
        }()},
       false},
      {"zTXt method 1", {"zTXt", compressedText("Comment", 1)}, false},
      {"iTXt", {"iTXt", bytes(std::string_view{"Author\0\0\0\0\0someone", 18})}, true},
      {"iTXt flag 2", {"iTXt", bytes(std::string_view{"Author\0\2\0\0\0someone", 18})}, false},
      {"iTXt in UTF-8",
       {"iTXt", bytes(std::string_view{"Author\0\0\0en-GB\0Autor\0J\xC3\xBCrgen", 27})},
       true},
      {"iTXt with a language tag of a space",
       {"iTXt", bytes(std::string_view{"Author\0\0\0e n\0\0x", 14})},
       false},
      {"iTXt whose text is not UTF-8",
       {"iTXt", bytes(std::string_view{"Author\0\0\0\0\0J\xFCrgen", 17})},
       false},
      {"iTXt whose text holds a NUL",
       {"iTXt", bytes(std::string_view{"Author\0\0\0\0\0a\0b", 14})},
       false},
      {"eXIf", {"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}}, true},
      {"eXIf little-endian", {"eXIf", {'I', 'I', 42, 0, 8, 0, 0, 0}}, true},
      {"eXIf empty", {"eXIf", {}}, false},
      {"eXIf without a TIFF header", {"eXIf", {'X', 'X', 0, 42, 0, 0, 0, 8}}, false},
      {"tIME", {"tIME", {0x07, 0xEA, 12, 22, 10, 0, 0}}, false},
      {"sBIT", {"sBIT", {8, 8, 8, 8}}, false},
      {"bKGD", {"bKGD", {0, 1, 0, 2, 0, 3}}, false},
      {"sPLT", {"sPLT", bytes(std::string_view{"p\0\x08\x01\x02\x03\x04\0\x05", 9})}, false},
      {"pCAL", {"pCAL", bytes(std::string_view{"k\0\0\0\0\0\0\0\0\xFF\0\0m", 13})}, false},
      {"sTER", {"sTER", {0}}, false},
      {"acTL", {"acTL", {0, 0, 0, 1, 0, 0, 0, 0}}, false},
      {"private", {"prVt", bytes("private")}, false},
  };
  return cases;
}

// Lists chunk types in file order with a run of IDAT chunks counted once, so the tests do not
// depend on how the encoder splits the image data. Other repeats stay: two tEXt chunks give two
// entries.
std::vector<std::string> typesOf(const std::vector<unsigned char>& png) {
  std::vector<std::string> types;
  for (const Chunk& chunk : test::chunksOf(png)) {
    if (types.empty() || chunk.type != "IDAT" || types.back() != "IDAT")
      types.push_back(chunk.type);
  }
  return types;
}

// Builds a small 6 by 5 image whose samples are valid for the colour type and depth given, so that
// one set of chunk cases can be run against differing sources.
test::RawPng sourceOf(int colourType, int bitDepth) {
  test::RawPng png;
  png.width = 6;
  png.height = 5;
  png.colourType = colourType;
  png.bitDepth = bitDepth;
  const int channels = colourType == 0 || colourType == 3 ? 1
                       : colourType == 4                  ? 2
                       : colourType == 2                  ? 3
                                                          : 4;
  if (colourType == 3) png.paletteSize = 5;
  // The largest sample allowed: 255 at 8 bits, 65535 at 16. For a palette it is 4, the last of the
  // five entries, because a higher index would point outside the palette.
  const int top = colourType == 3 ? 4 : (1 << bitDepth) - 1;
  for (int y = 0; y < png.height; ++y) {
    std::vector<std::uint16_t> row;
    // Here x counts samples, not pixels: an RGB row has 6 * 3 = 18. The last one in the last row
    // is 17 * 37 + 4 * 11 = 673, which is stored as 161 at 8 bits and as 673 at 16.
    for (int x = 0; x < png.width * channels; ++x)
      row.push_back(static_cast<std::uint16_t>((x * 37 + y * 11) % (top + 1)));
    png.rows.push_back(row);
  }
  return png;
}

TEST(Carry, KeepsWhatDescribesThePictureAndDropsTheRest) {
  const test::TempDir dir;
  const struct {
    const char* name;
    int colourType;
    int bitDepth;
  } kinds[] = {{"grey", 0, 8},    {"grey+alpha", 4, 8}, {"RGB", 2, 8},
               {"RGB 16", 2, 16}, {"palette", 3, 8},    {"RGBA", 6, 8}};
  // For each kind of source, a run without extra chunks gives the baseline. Each case is then the
  // same source with one chunk added, and its output must equal the baseline, with or without that
  // chunk.
  for (const auto& kind : kinds) {
    test::writeRawPng(sourceOf(kind.colourType, kind.bitDepth), dir.file("plain.png"));
    ASSERT_EQ(test::runEdgewick({dir.file("plain.png"), dir.file("plain-out.png"), "1,2,3,4", "1"})
                  .status,
              0);
    const std::vector<unsigned char> plainOut = test::readBytes(dir.file("plain-out.png"));
    // No pHYs in, none out: not libgd's 96 dpi.
    EXPECT_EQ(typesOf(plainOut), (std::vector<std::string>{"IHDR", "IDAT", "IEND"})) << kind.name;
    // The chunks of the source, not of the output; the cases below are put together from these.
    const std::vector<Chunk> plain = test::chunksOf(test::readBytes(dir.file("plain.png")));

    for (const ChunkCase& c : chunkCases()) {
      SCOPED_TRACE(std::string{kind.name} + ", " + c.name);
      std::vector<Chunk> chunks = plain;
      // Straight after IHDR, and so before PLTE in the palette image, where colour chunks have to
      // stand to count.
      chunks.insert(chunks.begin() + 1, c.chunk);
      test::writeBytes(dir.file("in.png"), test::assemblePng(chunks));
      // Stops the test on failure, because the output name is shared by all cases and the checks
      // below could otherwise read the file an earlier case left behind.
      ASSERT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "1,2,3,4", "1"}).status,
                0);
      const std::vector<unsigned char> out = test::readBytes(dir.file("out.png"));
      std::vector<Chunk> expected = test::chunksOf(plainOut);
      // Starts from the baseline's chunks, so the comparison below covers the image data and the
      // order of the chunks as well as the carried one.
      if (c.kept) expected.insert(expected.begin() + 1, c.chunk);
      EXPECT_TRUE(test::chunksOf(out) == expected);
      const test::Decoded decoded = test::decodeWithLibpng(out);
      EXPECT_TRUE(decoded.ok);
      // A carried chunk must not only be there but also please a reader: libpng has to decode the
      // copy without a single warning.
      EXPECT_EQ(decoded.warnings, std::vector<std::string>{});
    }
  }
}

TEST(Carry, TakesTheFirstOfEachOnceOnlyChunkWithAGoodCrcAndMovesTextBeforeTheImage) {
  const test::TempDir dir;
  test::writePngFile(test::makePalette(13, 8).get(), dir.file("made.png"));
  std::vector<Chunk> chunks = test::chunksOf(test::readBytes(dir.file("made.png")));
  // The test image brings its own pHYs. Left in, it would be a sound one after the damaged one and
  // could be carried in its place, which would hide what is tested here.
  chunks.erase(
      std::remove_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.type == "pHYs"; }),
      chunks.end());
  const Chunk firstGamma{"gAMA", {0, 0, 0xB1, 0x8F}};
  const Chunk secondGamma{"gAMA", {0, 1, 0, 0}};
  const Chunk damaged{"pHYs", {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}};
  const Chunk before{"tEXt", bytes(std::string_view{"A\0before", 8})};
  const Chunk after{"tEXt", bytes(std::string_view{"B\0after", 7})};
  const Chunk lateTime{"tIME", {0x07, 0xEA, 12, 22, 10, 0, 0}};
  const Chunk lateGamma{"sRGB", {0}};  // once-only chunks after the image data are out of place
  // The order is IHDR, gAMA, damaged pHYs, text, second gAMA, then the rest of the image up to
  // IEND, then the late text, tIME and sRGB, and IEND last.
  std::vector<Chunk> input = {chunks[0], firstGamma, damaged, before, secondGamma};
  input.insert(input.end(), chunks.begin() + 1, chunks.end() - 1);
  input.insert(input.end(), {after, lateTime, lateGamma, chunks.back()});
  std::vector<unsigned char> png = test::assemblePng(input);
  // Spoil the pHYs chunk's CRC: it follows IHDR (25 bytes) and gAMA (16 bytes).
  png[8 + 25 + 16 + 12 + 9 - 1] ^= 0xFF;
  test::writeBytes(dir.file("in.png"), png);
  ASSERT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "200,0,0,0", "1"}).status,
            0);
  const std::vector<unsigned char> out = test::readBytes(dir.file("out.png"));
  const std::vector<Chunk> written = test::chunksOf(out);
  // Guards the iterators below, which reach to the fourth chunk after the start.
  ASSERT_GE(written.size(), 5u);
  // The first gAMA wins over the second, and the text from behind the image data follows the text
  // that stood before it.
  EXPECT_TRUE((std::vector<Chunk>{written.begin() + 1, written.begin() + 4}) ==
              (std::vector<Chunk>{firstGamma, before, after}));
  EXPECT_EQ(typesOf(out),
            (std::vector<std::string>{"IHDR", "gAMA", "tEXt", "tEXt", "IDAT", "IEND"}));

  // The pixels are those of the same image without any of it.
  test::writeBytes(dir.file("plain.png"), test::assemblePng(chunks));
  ASSERT_EQ(test::runEdgewick({dir.file("plain.png"), dir.file("plain-out.png"), "200,0,0,0", "1"})
                .status,
            0);
  EXPECT_TRUE(test::imageData(out) == test::imageData(test::readBytes(dir.file("plain-out.png"))));
}

// libpng stores no more than 998 text and sPLT chunks, each of them taking a place whatever its
// CRC, and a reader of the copy would see no more: the same are carried, no further ones.
TEST(Carry, NoMoreTextThanLibpngKeeps) {
  const test::TempDir dir;
  test::writePngFile(test::makeTrueColor(9, 9).get(), dir.file("made.png"));
  const std::vector<Chunk> chunks = test::chunksOf(test::readBytes(dir.file("made.png")));
  // The sPLT chunk comes first to take one of the places, although it is not carried itself.
  std::vector<Chunk> input = {chunks[0], Chunk{"sPLT", bytes(std::string_view{"p\0\x08", 3})}};
  // Each text is its own number, so the output shows not just how many were carried but which
  // ones.
  for (int i = 0; i < 1000; ++i) {
    std::vector<unsigned char> text = {'k', 0};
    for (const char digit : std::to_string(i)) text.push_back(static_cast<unsigned char>(digit));
    input.push_back(Chunk{"tEXt", text});
  }
  input.insert(input.end(), chunks.begin() + 1, chunks.end());
  std::vector<unsigned char> png = test::assemblePng(input);
  // Spoil the first text chunk's CRC: it is not carried, but takes its place all the same.
  const std::size_t firstText = 8 + 25 + 12 + 3;
  png[firstText + 12 + 3 - 1] ^= 0xFF;
  test::writeBytes(dir.file("in.png"), png);
  ASSERT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"}).status, 0);
  std::vector<std::string> texts;
  for (const Chunk& chunk : test::chunksOf(test::readBytes(dir.file("out.png")))) {
    // Skips the keyword "k" and its NUL, leaving the number.
    if (chunk.type == "tEXt") texts.emplace_back(chunk.data.begin() + 2, chunk.data.end());
  }
  ASSERT_EQ(texts.size(), 996u);  // sPLT and the spoilt text took two of libpng's 998 places
  // Text 0 is the spoilt one, so the carried texts run from 1 to 996, and 997, 998 and 999 find no
  // place left.
  EXPECT_EQ(texts.front(), "1");
  EXPECT_EQ(texts.back(), "996");
}

// Chunks placed after IHDR, after PLTE and after the image data of a palette image, and what the
// framed copy carries of them, in order, before its image data.
struct OrderCase {
  const char* name;
  std::vector<Chunk> afterHeader;
  std::vector<Chunk> afterPalette;
  std::vector<Chunk> afterImageData;
  std::vector<Chunk> carried;
};

TEST(Carry, FollowsWhereEachChunkStands) {
  const Chunk exif{"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 1, 1}};
  // Differs from the first eXIf in byte order and in its last two bytes, so a comparison shows
  // which of the two was kept.
  const Chunk otherExif{"eXIf", {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 2}};
  const Chunk srgb{"sRGB", {0}};
  const Chunk gamma{"gAMA", {0, 0, 0xB1, 0x8F}};
  const Chunk profile{"iCCP", iccp("RGB ")};
  const Chunk mastering{"mDCV", std::vector<unsigned char>(24, 7)};
  const Chunk resolution{"pHYs", {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}};
  const Chunk scale{"sCAL", bytes(std::string_view{"\x01"
                                                   "2\0"
                                                   "3",
                                                   4})};
  const Chunk text{"tEXt", bytes(std::string_view{"Title\0late", 10})};
  // Together the cases set out how far into the file a chunk still counts: colour chunks up to
  // PLTE, size chunks up to the image data, eXIf and text up to the end. An iCCP profile displaces
  // sRGB in either order.
  const OrderCase cases[] = {
      {"eXIf after the image data moves before it", {}, {}, {exif}, {exif}},
      {"of two eXIf the first is kept", {exif}, {}, {otherExif}, {exif}},
      {"of two eXIf after the image data the first is kept", {}, {}, {exif, otherExif}, {exif}},
      {"an iCCP profile wins over an earlier sRGB", {srgb, profile}, {}, {}, {profile}},
      {"an iCCP profile wins over a later sRGB", {profile, srgb}, {}, {}, {profile}},
      {"colour chunks after PLTE were ignored and stay out", {}, {srgb, gamma, mastering}, {}, {}},
      {"size chunks after PLTE are in place", {}, {resolution, scale}, {}, {resolution, scale}},
      {"once-only chunks after the image data stay out",
       {},
       {},
       {srgb, resolution, scale, mastering},
       {}},
      {"text after the image data moves before it", {gamma}, {}, {text}, {gamma, text}},
  };
  const test::TempDir dir;
  test::writePngFile(test::makePalette(13, 8).get(), dir.file("made.png"));
  std::vector<Chunk> plain = test::chunksOf(test::readBytes(dir.file("made.png")));
  // Without the image's own pHYs, the only resolution in the input is the one a case puts there,
  // and PLTE directly follows IHDR, as the assembly below relies on.
  std::erase_if(plain, [](const Chunk& c) { return c.type == "pHYs"; });
  ASSERT_EQ(plain[1].type, "PLTE");
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> input = {plain[0]};
    input.insert(input.end(), c.afterHeader.begin(), c.afterHeader.end());
    input.push_back(plain[1]);
    input.insert(input.end(), c.afterPalette.begin(), c.afterPalette.end());
    // The rest of the image without its IEND, which has to come after the case's late chunks.
    input.insert(input.end(), plain.begin() + 2, plain.end() - 1);
    input.insert(input.end(), c.afterImageData.begin(), c.afterImageData.end());
    input.push_back(plain.back());
    test::writeBytes(dir.file("in.png"), test::assemblePng(input));
    ASSERT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "200,0,0,0", "1"}).status,
              0);
    const std::vector<unsigned char> out = test::readBytes(dir.file("out.png"));
    const std::vector<Chunk> written = test::chunksOf(out);
    // The carried chunks plus at least IHDR, IDAT and IEND. It also keeps the range and the index
    // below inside the vector.
    ASSERT_GE(written.size(), c.carried.size() + 3);
    EXPECT_TRUE(
        (std::vector<Chunk>{written.begin() + 1,
                            written.begin() + 1 + static_cast<std::ptrdiff_t>(c.carried.size())}) ==
        c.carried);
    // Image data straight after the carried chunks means that nothing further was carried in
    // between.
    EXPECT_EQ(written[1 + c.carried.size()].type, "IDAT");
    const test::Decoded decoded = test::decodeWithLibpng(out);
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.warnings, std::vector<std::string>{});
  }
}

// The content light levels of 8-bit RGBA pixels as PQ code values, worked out directly from
// SMPTE ST 2084's curve: MaxCLL and MaxFALL in units of 0.0001 cd/m^2.
std::vector<unsigned char> lightLevelsOf(const test::Decoded& image) {
  // Turns a code value into cd/m^2. For 255, e is 1 and the ratio is (672 / 4096) / (21 / 128) =
  // 1, so the result is 10,000. For 0 the numerator would be negative, and its fractional power
  // not a number; the clamp makes it 0.
  const auto nits = [](unsigned v) {
    const double e = std::pow(v / 255.0, 4096.0 / (2523.0 * 128));
    const double ratio = std::max(e - 3424.0 / 4096, 0.0) / (2413.0 / 128 - 2392.0 / 128 * e);
    return 10000 * std::pow(ratio, 16384.0 / 2610);
  };
  double brightest = 0;
  double sum = 0;
  for (std::size_t at = 0; at < image.pixels.size(); at += 4) {
    // A pixel counts by its brightest colour component, and alpha is passed over. The curve only
    // rises, so the largest code value can be picked before converting.
    const unsigned peak = std::max({image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]});
    brightest = std::max(brightest, nits(peak));
    sum += nits(peak);
  }
  // The mean is over pixels, of four samples each. The image must not be empty, or this divides by
  // zero.
  const double mean = sum / (static_cast<double>(image.pixels.size()) / 4);
  std::vector<unsigned char> data;
  // The highest possible level, 10,000 cd/m^2, becomes 100,000,000 and so fits in 32 bits.
  append32(data, static_cast<std::uint32_t>(std::lround(brightest * 10000)));
  append32(data, static_cast<std::uint32_t>(std::lround(mean * 10000)));
  return data;
}

TEST(Carry, MeasuresTheLightLevelsOfAPqImageAnewUnderABand) {
  const test::TempDir dir;
  test::writePngFile(test::makeTrueColor(40, 30).get(), dir.file("made.png"));
  std::vector<Chunk> plain = test::chunksOf(test::readBytes(dir.file("made.png")));
  std::erase_if(plain, [](const Chunk& c) { return c.type == "pHYs"; });
  // The two cICP chunks are both carried; what matters is the second byte, the transfer function,
  // which is PQ only in the first.
  const Chunk pq{"cICP", {9, 16, 0, 1}};
  const Chunk notPq{"cICP", {1, 1, 0, 1}};
  // The chunk's name exists in two spellings, and the output has to use the one found in the
  // input.
  for (const char* spelling : {"cLLi", "cLLI"}) {
    SCOPED_TRACE(spelling);
    const Chunk stated{spelling, {0, 0, 0x27, 0x10, 0, 0, 0x11, 0xEB}};  // 1.0 and 0.4587 cd/m^2
    const auto frame = [&](const Chunk& colour, const char* width) {
      std::vector<Chunk> input = plain;
      // The colour chunk goes first and the light levels second, which is why the checks below
      // look for them at indices 1 and 2.
      input.insert(input.begin() + 1, {colour, stated});
      test::writeBytes(dir.file("in.png"), test::assemblePng(input));
      // EXPECT and not ASSERT, since GoogleTest's fatal assertions only work in functions that
      // return void, and this lambda returns the output.
      EXPECT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "255,255,255,0", width})
                    .status,
                0);
      return test::readBytes(dir.file("out.png"));
    };

    // A white band: the peak is now 10,000 cd/m^2, and the average rises with it.
    const std::vector<unsigned char> banded = frame(pq, "1");
    const std::vector<Chunk> written = test::chunksOf(banded);
    ASSERT_GE(written.size(), 3u);
    EXPECT_TRUE(written[1] == pq);
    EXPECT_EQ(written[2].type, spelling);
    // Worked out from the pixels of the output, band included, so the figures must describe the
    // framed picture and not the source.
    const std::vector<unsigned char> expected = lightLevelsOf(test::decodeWithLibpng(banded));
    EXPECT_EQ(written[2].data, expected);
    // Pins MaxCLL to a literal as well, so that a mistake in the helper above cannot go unnoticed:
    // 0x05F5E100 is 10,000 cd/m^2 in units of 0.0001.
    EXPECT_EQ(std::vector<unsigned char>(written[2].data.begin(), written[2].data.begin() + 4),
              (std::vector<unsigned char>{0x05, 0xF5, 0xE1, 0x00}));  // 100,000,000

    // No band: the light is the source's, and the chunk stays as it was.
    const std::vector<Chunk> unbanded = test::chunksOf(frame(pq, "-1"));
    EXPECT_TRUE(unbanded[2] == stated);

    // Not PQ: the levels cannot be measured, and a stale figure is worse than none.
    const std::vector<Chunk> unknown = test::chunksOf(frame(notPq, "1"));
    // The cICP chunk is carried all the same; only the light levels behind it are left out, so the
    // image data comes next.
    EXPECT_TRUE(unknown[1] == notPq);
    EXPECT_EQ(unknown[2].type, "IDAT");
  }
}

}  // namespace
}  // namespace edgewick
