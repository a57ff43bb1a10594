// What the framed copy keeps of its input: the chunks that say how to show the picture, its
// physical size and its description, byte for byte, and nothing that belonged to the source's
// depth, palette or time.
#include <gtest/gtest.h>
#include <zlib.h>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

using test::Chunk;

std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<unsigned char> deflated(const std::vector<unsigned char>& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(size);
  compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  packed.resize(size);
  return packed;
}

void append32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}

// An ICC profile without tags for the colour space given, as an iCCP chunk's data. Its tail is
// noise: libpng takes an iCCP chunk of under 92 bytes for a broken one.
std::vector<unsigned char> iccp(std::string_view colourSpace) {
  constexpr std::uint32_t kLength = 512;
  std::vector<unsigned char> profile;
  append32(profile, kLength);
  append32(profile, 0);
  append32(profile, 0x02100000);  // version 2.1
  for (std::string_view field : {std::string_view{"mntr"}, colourSpace, std::string_view{"XYZ "}}) {
    profile.insert(profile.end(), field.begin(), field.end());
  }
  profile.resize(36, 0);  // the date
  for (char c : std::string_view{"acsp"}) profile.push_back(static_cast<unsigned char>(c));
  profile.resize(68, 0);  // platform, flags, device, attributes, rendering intent
  for (std::uint32_t v : {0x0000F6D6u, 0x00010000u, 0x0000D32Du}) append32(profile, v);  // D50
  profile.resize(128, 0);
  append32(profile, 0);  // no tags
  for (std::uint32_t i = 132; i < kLength; ++i) {
    profile.push_back(static_cast<unsigned char>(i * 2654435761u >> 24));
  }
  std::vector<unsigned char> data = bytes(std::string_view{"ICC profile\0\0", 13});
  const std::vector<unsigned char> packed = deflated(profile);
  data.insert(data.end(), packed.begin(), packed.end());
  return data;
}

std::vector<unsigned char> chrm() {
  std::vector<unsigned char> data;
  for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) {
    append32(data, v);
  }
  return data;
}

std::vector<unsigned char> corruptIccp() {
  std::vector<unsigned char> data = bytes(std::string_view{"ICC profile\0\0", 13});
  const std::vector<unsigned char> garbage = {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0x00, 0x13, 0x37};
  data.insert(data.end(), garbage.begin(), garbage.end());
  return data;
}

struct ChunkCase {
  const char* name;
  Chunk chunk;
  bool kept;
};

const std::vector<ChunkCase>& chunkCases() {
  static const std::vector<ChunkCase> cases = {
      {"cICP", {"cICP", {1, 13, 0, 1}}, true},
      {"iCCP RGB", {"iCCP", iccp("RGB ")}, true},
      {"iCCP grey", {"iCCP", iccp("GRAY")}, false},
      {"iCCP corrupt", {"iCCP", corruptIccp()}, false},
      {"sRGB", {"sRGB", {0}}, true},
      {"gAMA", {"gAMA", {0, 0, 0xB1, 0x8F}}, true},
      {"cHRM", {"cHRM", chrm()}, true},
      {"mDCv", {"mDCv", std::vector<unsigned char>(24, 7)}, true},
      {"cLLi", {"cLLi", {0, 0, 0x27, 0x10, 0, 0, 0x03, 0xE8}}, true},
      {"pHYs 300 dpi", {"pHYs", {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}}, true},
      {"pHYs 12345 per metre", {"pHYs", {0, 0, 0x30, 0x39, 0, 0, 0x30, 0x39, 1}}, true},
      {"pHYs aspect ratio only", {"pHYs", {0, 0, 0, 2, 0, 0, 0, 1, 0}}, true},
      {"tEXt", {"tEXt", bytes(std::string_view{"Title\0Framed", 12})}, true},
      {"zTXt",
       {"zTXt",
        [] {
          std::vector<unsigned char> data = bytes(std::string_view{"Comment\0\0", 9});
          const std::vector<unsigned char> packed = deflated(bytes("a comment"));
          data.insert(data.end(), packed.begin(), packed.end());
          return data;
        }()},
       true},
      {"iTXt", {"iTXt", bytes(std::string_view{"Author\0\0\0\0\0someone", 18})}, true},
      {"eXIf", {"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}}, true},
      {"tIME", {"tIME", {0x07, 0xEA, 12, 22, 10, 0, 0}}, false},
      {"sBIT", {"sBIT", {8, 8, 8, 8}}, false},
      {"bKGD", {"bKGD", {0, 1, 0, 2, 0, 3}}, false},
      {"sPLT", {"sPLT", bytes(std::string_view{"p\0\x08\x01\x02\x03\x04\0\x05", 9})}, false},
      {"acTL", {"acTL", {0, 0, 0, 1, 0, 0, 0, 0}}, false},
      {"private", {"prVt", bytes("private")}, false},
  };
  return cases;
}

std::vector<std::string> typesOf(const std::vector<unsigned char>& png) {
  std::vector<std::string> types;
  for (const Chunk& chunk : test::chunksOf(png)) {
    if (types.empty() || chunk.type != "IDAT" || types.back() != "IDAT")
      types.push_back(chunk.type);
  }
  return types;
}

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
  const int top = colourType == 3 ? 4 : (1 << bitDepth) - 1;
  for (int y = 0; y < png.height; ++y) {
    std::vector<std::uint16_t> row;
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
  for (const auto& kind : kinds) {
    test::writeRawPng(sourceOf(kind.colourType, kind.bitDepth), dir.file("plain.png"));
    ASSERT_EQ(test::runEdgewick({dir.file("plain.png"), dir.file("plain-out.png"), "1,2,3,4", "1"})
                  .status,
              0);
    const std::vector<unsigned char> plainOut = test::readBytes(dir.file("plain-out.png"));
    // No pHYs in, none out: not libgd's 96 dpi.
    EXPECT_EQ(typesOf(plainOut), (std::vector<std::string>{"IHDR", "IDAT", "IEND"})) << kind.name;
    const std::vector<Chunk> plain = test::chunksOf(test::readBytes(dir.file("plain.png")));

    for (const ChunkCase& c : chunkCases()) {
      SCOPED_TRACE(std::string{kind.name} + ", " + c.name);
      std::vector<Chunk> chunks = plain;
      chunks.insert(chunks.begin() + 1, c.chunk);
      test::writeBytes(dir.file("in.png"), test::assemblePng(chunks));
      ASSERT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "1,2,3,4", "1"}).status,
                0);
      const std::vector<unsigned char> out = test::readBytes(dir.file("out.png"));
      std::vector<Chunk> expected = test::chunksOf(plainOut);
      if (c.kept) expected.insert(expected.begin() + 1, c.chunk);
      EXPECT_TRUE(test::chunksOf(out) == expected);
      const test::Decoded decoded = test::decodeWithLibpng(out);
      EXPECT_TRUE(decoded.ok);
      EXPECT_EQ(decoded.warnings, std::vector<std::string>{});
    }
  }
}

TEST(Carry, TakesTheFirstOfEachOnceOnlyChunkWithAGoodCrcAndMovesTextBeforeTheImage) {
  const test::TempDir dir;
  test::writePngFile(test::makePalette(13, 8).get(), dir.file("made.png"));
  std::vector<Chunk> chunks = test::chunksOf(test::readBytes(dir.file("made.png")));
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
  ASSERT_GE(written.size(), 5u);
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

}  // namespace
}  // namespace edgewick
