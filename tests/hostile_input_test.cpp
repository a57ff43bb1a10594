// Inputs built to break or exhaust a decoder: each must end cleanly, without touching the output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

using test::Chunk;

const std::vector<unsigned char> kOld = {'o', 'l', 'd'};

std::vector<unsigned char> pngOf(gdImagePtr image, const test::TempDir& dir) {
  test::writePngFile(image, dir.file("made.png"));
  return test::readBytes(dir.file("made.png"));
}

// Runs the tool on `input` over an existing output and expects a clean failure.
void expectRejected(const test::TempDir& dir, const std::vector<unsigned char>& input) {
  test::writeBytes(dir.file("in.png"), input);
  test::writeBytes(dir.file("out.png"), kOld);
  const test::RunResult result =
      test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "1,2,3,4", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(test::readBytes(dir.file("out.png")), kOld);
  // No temporary left behind.
  EXPECT_EQ(test::filesIn(dir.path()), (std::vector<std::string>{"in.png", "made.png", "out.png"}));
}

TEST(HostileInput, TruncatedFilesFailWhereverTheyAreCut) {
  const test::TempDir dir;
  std::vector<unsigned char> png = pngOf(test::makeTrueColor(20, 20).get(), dir);
  std::vector<Chunk> chunks = test::chunksOf(png);
  chunks.insert(chunks.begin() + 1, Chunk{"tEXt", {'k', 0, 'v'}});
  png = test::assemblePng(chunks);

  std::vector<std::size_t> cuts = {0, 1, 8, png.size() - 1};
  std::size_t at = 8;
  for (const Chunk& chunk : chunks) {
    cuts.push_back(at + 6);                          // inside the header
    cuts.push_back(at + 8 + chunk.data.size() / 2);  // inside the data
    at += 12 + chunk.data.size();
    if (at < png.size()) cuts.push_back(at);  // on a chunk boundary
  }
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(png.size()));
    expectRejected(dir, {png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut)});
  }
}

TEST(HostileInput, ImpossibleDimensionsFail) {
  const test::TempDir dir;
  const std::vector<unsigned char> small = pngOf(test::makeTrueColor(4, 4).get(), dir);
  std::vector<Chunk> chunks = test::chunksOf(small);
  // 100000 x 100000, 8-bit RGBA: 40 GB of pixels behind a few bytes.
  chunks[0].data = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 6, 0, 0, 0};
  expectRejected(dir, test::assemblePng(chunks));
}

TEST(HostileInput, InputLargerThanMemoryFails) {
  // Only where the kernel refuses an allocation larger than memory; one that always overcommits
  // would let the read fill memory instead.
  std::ifstream policy("/proc/sys/vm/overcommit_memory");
  int overcommit = 1;
  policy >> overcommit;
  if (overcommit == 1) GTEST_SKIP() << "the kernel overcommits every allocation";
  const test::TempDir dir;
  // A sparse file: a terabyte to the file system, almost nothing on disk.
  test::writeBytes(dir.file("huge.png"), {});
  std::filesystem::resize_file(dir.file("huge.png"), std::uintmax_t{1} << 40);
  // Under AddressSanitizer an impossible allocation must fail as it does without it.
  ::setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
  const test::RunResult result =
      test::runEdgewick({dir.file("huge.png"), dir.file("out.png"), "1,2,3,4", "1"});
  ::unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
}

TEST(HostileInput, CompressedTextBombFramesWithinBoundedMemory) {
  const test::TempDir dir;
  const ImagePtr image = test::makeTrueColor(4, 4);
  std::vector<Chunk> chunks = test::chunksOf(pngOf(image.get(), dir));

  // Each zTXt chunk would make libpng inflate 8 MB, and warn that it stopped at its limit.
  const std::vector<unsigned char> zeros(8'000'000, 0);
  uLongf packedSize = compressBound(static_cast<uLong>(zeros.size()));
  std::vector<unsigned char> packed(packedSize);
  ASSERT_EQ(
      compress2(packed.data(), &packedSize, zeros.data(), static_cast<uLong>(zeros.size()), 9),
      Z_OK);
  packed.resize(packedSize);
  // Keyword, its terminating NUL and compression method 0 go before the stream.
  const unsigned char keyword[] = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  packed.insert(packed.begin(), std::begin(keyword), std::end(keyword));
  const Chunk bomb{"zTXt", packed};
  chunks.insert(chunks.begin() + 1, 200, bomb);
  test::writeBytes(dir.file("bomb.png"), test::assemblePng(chunks));

  const test::RunResult result =
      test::runEdgewick({dir.file("bomb.png"), dir.file("out.png"), "9,9,9,0", "0"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "") << "a text chunk reached libpng";
  EXPECT_LT(result.peakKilobytes, 100 * 1024);
  const ImagePtr written = test::loadPng(dir.file("out.png"));
  ASSERT_TRUE(written);
  EXPECT_EQ(test::firstDifference(test::referenceFrame(image.get(), {9, 9, 9, 0, 0}).get(),
                                  written.get()),
            "");
}

TEST(HostileInput, AncillaryChunksDoNotChangeTheOutput) {
  const test::TempDir dir;
  const std::vector<unsigned char> plain = pngOf(test::makePalette(13, 8).get(), dir);
  std::vector<Chunk> chunks = test::chunksOf(plain);
  const std::vector<Chunk> extras = {{"gAMA", {0, 0, 0xB1, 0x8F}},
                                     {"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}},
                                     {"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'}},
                                     {"tIME", {0x07, 0xEA, 12, 22, 10, 0, 0}}};
  chunks.insert(chunks.begin() + 1, extras.begin(), extras.end());
  chunks.insert(chunks.end() - 1, Chunk{"tEXt", {'A', 0, 'b'}});
  test::writeBytes(dir.file("plain.png"), plain);
  test::writeBytes(dir.file("rich.png"), test::assemblePng(chunks));

  for (const char* input : {"plain.png", "rich.png"}) {
    EXPECT_EQ(test::runEdgewick(
                  {dir.file(input), dir.file(std::string{input} + ".out"), "200,0,0,0", "1"})
                  .status,
              0);
  }
  EXPECT_EQ(test::readBytes(dir.file("plain.png.out")), test::readBytes(dir.file("rich.png.out")));
}

}  // namespace
}  // namespace edgewick
