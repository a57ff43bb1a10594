// Sweeps every PNG in the directory named by EDGEWICK_PNG_CORPUS through the binary: each frames
// exactly when libgd decodes it, by the rule, with what libgd would print on standard error.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

namespace fs = std::filesystem;

// Whether a text chunk's keyword is 1 to 79 printable Latin-1 characters, ended by a NUL, with
// no leading, trailing or doubled space.
bool validKeyword(const std::vector<unsigned char>& data) {
  const auto nul = std::find(data.begin(), data.end(), 0);
  if (nul == data.end()) return false;
  const std::string keyword(data.begin(), nul);
  if (keyword.empty() || keyword.size() > 79 || keyword.front() == ' ' || keyword.back() == ' ' ||
      keyword.find("  ") != std::string::npos) {
    return false;
  }
  return std::all_of(keyword.begin(), keyword.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u >= 161;
  });
}

// The chunks a framed copy of `png` should carry, in order, worked out from the rules directly:
// colour, size and Exif chunks once each and only before the image data (Exif anywhere), colour
// chunks only before PLTE, text anywhere, and only with a correct CRC and a valid shape. (The
// suite holds no iCCP, cICP, sCAL, oFFs or light-level chunk; each of those has its own test.)
std::vector<test::Chunk> expectedCarried(const std::vector<unsigned char>& png) {
  const std::vector<std::string> once = {"sRGB", "gAMA", "cHRM", "pHYs", "eXIf"};
  const std::vector<std::string> colour = {"sRGB", "gAMA", "cHRM"};
  const std::vector<std::string> text = {"tEXt", "zTXt", "iTXt"};
  const auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const auto wellFormed = [&](const test::Chunk& chunk) {
    const std::size_t size = chunk.data.size();
    if (has(text, chunk.type)) return validKeyword(chunk.data);
    if (chunk.type == "sRGB") return size == 1 && chunk.data[0] <= 3;
    if (chunk.type == "gAMA") return size == 4 && chunk.data != std::vector<unsigned char>(4, 0);
    if (chunk.type == "cHRM") return size == 32;
    if (chunk.type == "pHYs") return size == 9 && chunk.data[8] <= 1;
    return size >= 8 && (std::equal(chunk.data.begin(), chunk.data.begin() + 4, "MM\0*") ||
                         std::equal(chunk.data.begin(), chunk.data.begin() + 4, "II*\0"));
  };
  std::vector<test::Chunk> carried;
  std::vector<std::string> seen;
  bool afterPalette = false;
  bool afterImageData = false;
  std::size_t at = 8;
  for (const test::Chunk& chunk : test::chunksOf(png)) {
    const std::size_t length = chunk.data.size();
    const uLong crc = crc32(0, png.data() + at + 4, static_cast<uInt>(length + 4));
    const unsigned char* stored = png.data() + at + 8 + length;
    const uLong storedCrc =
        uLong{stored[0]} << 24 | uLong{stored[1]} << 16 | uLong{stored[2]} << 8 | uLong{stored[3]};
    at += 12 + length;
    if (chunk.type == "IDAT") afterImageData = true;
    if (chunk.type == "PLTE") afterPalette = true;
    if (chunk.type == "IEND") break;
    if (crc != storedCrc || !(has(text, chunk.type) || has(once, chunk.type)) ||
        !wellFormed(chunk)) {
      continue;
    }
    const bool inPlace =
        (!afterImageData || chunk.type == "eXIf") && (!afterPalette || !has(colour, chunk.type));
    if (has(text, chunk.type) || (inPlace && !has(seen, chunk.type))) {
      carried.push_back(chunk);
      seen.push_back(chunk.type);
    }
  }
  return carried;
}

TEST(Corpus, EveryFileFramesByTheRuleOrFailsCleanly) {
  const char* corpus = std::getenv("EDGEWICK_PNG_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "EDGEWICK_PNG_CORPUS is not set";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() == ".png") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no PNG files in " << corpus;

  const test::TempDir dir;
  const std::string output = dir.file("out.png");
  // A half-transparent band, and no band at all.
  const std::pair<FrameSettings, std::vector<std::string>> runs[] = {
      {{10, 200, 30, 64, 2}, {"10,200,30,64", "2"}},
      {{1, 2, 3, 127, -1}, {"1,2,3,127", "-1"}},
  };
  int decoded = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const ImagePtr source = test::loadPng(file);
    decoded += source != nullptr;
    // What libgd and libpng print about the file, word for word.
    const test::RunResult libgd = test::runEdgewick({file}, false, {}, EDGEWICK_LIBGD_DECODE);
    EXPECT_EQ(libgd.status == 0, source != nullptr);
    for (const auto& [settings, texts] : runs) {
      test::writeBytes(output, {'o', 'l', 'd'});
      const test::RunResult result = test::runEdgewick({file, output, texts[0], texts[1]});
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, libgd.err);
      if (!source) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(test::readBytes(output), (std::vector<unsigned char>{'o', 'l', 'd'}));
        continue;
      }
      EXPECT_EQ(result.status, 0);
      std::vector<test::Chunk> kept = test::chunksOf(test::readBytes(output));
      kept.erase(std::remove_if(kept.begin(), kept.end(),
                                [](const test::Chunk& chunk) {
                                  return chunk.type == "IHDR" || chunk.type == "IDAT" ||
                                         chunk.type == "IEND";
                                }),
                 kept.end());
      EXPECT_TRUE(kept == expectedCarried(test::readBytes(file.string()))) << "kept chunks differ";
      // A strict reader takes the output without a word.
      const test::Decoded strict = test::decodeWithLibpng(test::readBytes(output));
      EXPECT_TRUE(strict.ok);
      EXPECT_TRUE(strict.warnings.empty()) << strict.warnings.front();
      const ImagePtr written = test::loadPng(output);
      ASSERT_TRUE(written);
      EXPECT_EQ(
          test::firstDifference(test::referenceFrame(source.get(), settings).get(), written.get()),
          "");
    }
  }
  std::cout << files.size() << " files, " << decoded << " decoded\n";
}

}  // namespace
}  // namespace edgewick
