// Writes the seed corpora: small PNGs of every colour type, depth and interlacing, some with
// ancillary chunks, settings texts, and raw deflate streams. Usage: edgewick_make_seeds DIR
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/deflate_shapes.h"
#include "support/fixtures.h"
#include "support/zlib_deflate.h"

namespace fs = std::filesystem;
using edgewick::test::RawPng;

namespace {

// Builds a 7 by 5 image in memory. At 1, 2 and 4 bits a single-channel row of 7 samples takes 7,
// 14 or 28 bits, so it ends inside a byte, and when interlaced the size still leaves at least one
// pixel in each of the seven Adam7 passes.
RawPng sample(int colourType, int bitDepth, bool interlaced) {
  RawPng png;
  png.width = 7;
  png.height = 5;
  png.colourType = colourType;
  png.bitDepth = bitDepth;
  png.interlaced = interlaced;
  const int channels = colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : colourType == PNG_COLOR_TYPE_RGB      ? 3
                       : colourType == PNG_COLOR_TYPE_RGBA     ? 4
                                                               : 1;
  // How many values a sample may take. For a palette it is also the number of entries, held to 16
  // even at 8 bits.
  const int levels =
      colourType == PNG_COLOR_TYPE_PALETTE ? 1 << std::min(bitDepth, 4) : 1 << bitDepth;
  for (int y = 0; y < png.height; ++y) {
    png.rows.emplace_back();
    for (int x = 0; x < png.width * channels; ++x) {
      // `x` counts samples, not pixels. The modulo keeps each value within the bit depth, and each
      // palette index below the palette's size: at 2 bits, x 3 and y 1 give 26 % 4 = 2. The
      // largest sum is 27 * 5 + 4 * 11 = 179, so at 8 and 16 bits it changes nothing.
      png.rows.back().push_back(static_cast<std::uint16_t>((x * 5 + y * 11) % levels));
    }
  }
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    png.paletteSize = levels;
    png.paletteAlpha = {0, 128, 255};
    // There may not be more alpha values than palette entries, so a 1-bit palette, with 2 entries,
    // keeps only 0 and 128.
    png.paletteAlpha.resize(std::min<std::size_t>(3, static_cast<std::size_t>(levels)));
  }
  // The key 1 fits every grey depth, even 1 bit. At 4 bits the pixel at x 0, y 3 matches it: 33 %
  // 16 = 1.
  if (colourType == PNG_COLOR_TYPE_GRAY) png.colourKey = std::vector<std::uint16_t>{1};
  if (colourType == PNG_COLOR_TYPE_RGB) png.colourKey = std::vector<std::uint16_t>{1, 6, 11};
  return png;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// For the image data target: the file with its CRCs to be mended (a first byte of 1), as it is
// and with its image data in chunks of 5 bytes and text after it.
void writeImageDataSeeds(const fs::path& folder, const std::string& name,
                         const std::vector<unsigned char>& png) {
  std::vector<edgewick::test::Chunk> split;
  for (const edgewick::test::Chunk& chunk : edgewick::test::chunksOf(png)) {
    if (chunk.type != "IDAT") {
      split.push_back(chunk);
      continue;
    }
    // The last piece takes what is left: 12 bytes become chunks of 5, 5 and 2.
    for (std::size_t at = 0; at < chunk.data.size(); at += 5) {
      const auto from = chunk.data.begin() + static_cast<std::ptrdiff_t>(at);
      split.push_back({"IDAT",
                       {from, from + static_cast<std::ptrdiff_t>(
                                         std::min<std::size_t>(5, chunk.data.size() - at))}});
    }
  }
  // Goes in before the last chunk, since IEND has to stay at the end; `split` must not be empty
  // here.
  split.insert(split.end() - 1, {"tEXt", {'k', 0, 'v'}});
  const std::pair<const char*, std::vector<unsigned char>> seeds[] = {
      {"whole-", png}, {"split-", edgewick::test::assemblePng(split)}};
  for (const auto& [prefix, bytes] : seeds) {
    // Filling with 1 sets the leading choice byte, and the copy then overwrites everything after
    // it. With its second bit clear, the target does not inflate ahead on a thread.
    std::vector<unsigned char> seed(bytes.size() + 1, 1);
    std::copy(bytes.begin(), bytes.end(), seed.begin() + 1);
    edgewick::test::writeBytes((folder / (prefix + name)).string(), seed);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  for (const char* name :
       {"pipeline", "png_reader", "settings_scan", "image_data", "deflate_walker"}) {
    // The folders must exist before any seed is written, because opening an output stream does not
    // create them. Existing folders are accepted, so a second run works.
    fs::create_directories(root / name);
  }

  // The bit depths PNG allows for each colour type: 15 pairs, each written plain and interlaced,
  // which makes 30 images.
  const std::pair<int, std::vector<int>> kinds[] = {
      {PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}}, {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
      {PNG_COLOR_TYPE_RGB, {8, 16}},           {PNG_COLOR_TYPE_RGBA, {8, 16}},
      {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
  };
  int count = 0;
  for (const auto& [colourType, depths] : kinds) {
    for (int depth : depths) {
      for (bool interlaced : {false, true}) {
        const std::string name = "type" + std::to_string(colourType) + "-depth" +
                                 std::to_string(depth) + (interlaced ? "-interlaced" : "") + ".png";
        const fs::path path = root / "pipeline" / name;
        edgewick::test::writeRawPng(sample(colourType, depth, interlaced), path.string());
        // The same file with text chunks around the image data, for the reader.
        std::vector<edgewick::test::Chunk> chunks =
            edgewick::test::chunksOf(edgewick::test::readBytes(path));
        // Position 1 is just behind IHDR, which must stay first.
        chunks.insert(chunks.begin() + 1, {"tEXt", {'k', 0, 'v'}});
        chunks.insert(chunks.end() - 1, {"zTXt", {'k', 0, 0, 0x78, 0x9C, 3, 0, 0, 0, 0, 1}});
        edgewick::test::writeBytes((root / "png_reader" / name).string(),
                                   edgewick::test::assemblePng(chunks));
        // Only two of the images pass this test, and each gives two image data seeds.
        if (depth == 8 && !interlaced &&
            (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGBA)) {
          writeImageDataSeeds(root / "image_data", name, edgewick::test::readBytes(path));
        }
        ++count;
      }
    }
  }
  const char* const texts[] = {
      "255,0,0", "10, 20, 30, 40",         "10 ,20,30,40", "0x10", "-5,+6", "3px",
      "",        "2147483647,-2147483648", "1,,2"};
  int index = 0;
  for (const char* text : texts)
    writeText(root / "settings_scan" / ("text" + std::to_string(index++)), text);
  std::string prose;
  // The running number keeps the repeats from being identical, while leaving long matches for
  // deflate to find.
  for (int i = 0; i < 300; ++i)
    prose += "a band of one colour along each edge " + std::to_string(i);
  // Level 0 gives stored blocks, `Z_FIXED` the fixed codes, and `Z_HUFFMAN_ONLY` codes without
  // matches.
  const std::pair<int, int> settings[] = {
      {0, Z_DEFAULT_STRATEGY}, {6, Z_FIXED}, {9, Z_DEFAULT_STRATEGY}, {1, Z_HUFFMAN_ONLY}};
  // Runs on through both loops below, so the shape files are numbered from 4 and the printed total
  // covers both kinds.
  int streams = 0;
  for (const auto& [level, strategy] : settings) {
    // As the stream itself, whole (the first byte's fourth bit).
    // Flushed halfway, so that it has more than one block.
    const std::vector<unsigned char> text(prose.begin(), prose.end());
    std::vector<unsigned char> seed = {0x08};
    const std::optional<std::vector<unsigned char>> raw =
        edgewick::test::rawDeflated(text, level, strategy, (text.size() + 1) / 2);
    if (raw) seed.insert(seed.end(), raw->begin(), raw->end());
    edgewick::test::writeBytes(
        (root / "deflate_walker" / ("stream" + std::to_string(streams++))).string(), seed);
  }
  // One stream of each shape, as the stream itself, whole and cut into IDAT chunks of 8 bytes.
  for (const edgewick::test::NamedShape& shape : edgewick::test::deflateShapes()) {
    const std::vector<unsigned char> raw = edgewick::test::deflateOf(shape.blocks);
    // 0x0C adds 4 in the low three bits, which the target turns into pieces of 1 << (4 - 1) = 8
    // bytes; 0x08 leaves those bits zero, for a whole stream.
    for (const int mode : {0x08, 0x0C}) {
      std::vector<unsigned char> seed(raw.size() + 1, static_cast<unsigned char>(mode));
      std::copy(raw.begin(), raw.end(), seed.begin() + 1);
      edgewick::test::writeBytes(
          (root / "deflate_walker" / ("shape" + std::to_string(streams++))).string(), seed);
    }
  }
  std::printf("%d images, %d texts and %d streams written to %s\n", count, index, streams, argv[1]);
  return 0;
}
