// The encoder against libgd's own PNG writer: the same pixels always, the same bytes where the
// image fits one band, and the same file whatever the number of threads.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <random>

#include "png/write/band_deflate.h"
#include "png/write/zlib_deflater.h"
#include "support/fixtures.h"
#include "support/whole_png.h"

namespace edgewick {
namespace {

class MemorySink final : public png::ByteSink {
 public:
  // Fails every write once `limit` bytes would be exceeded.
  explicit MemorySink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool write(std::span<const unsigned char> bytes) override {
    if (bytes.size() > limit_ - bytes_.size()) return false;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
  }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::size_t limit_;
  std::vector<unsigned char> bytes_;
};

png::TrueColorRows rowsOf(gdImagePtr image) {
  return {{image->tpixels, static_cast<std::size_t>(gdImageSY(image))},
          static_cast<std::size_t>(gdImageSX(image))};
}

std::vector<unsigned char> encode(gdImagePtr image, unsigned workers,
                                  std::span<const unsigned char> carried = {}) {
  MemorySink sink;
  EXPECT_TRUE(png::encodePng(rowsOf(image), carried, sink, workers));
  return sink.bytes();
}

enum class Pixels { kOpaque, kEveryAlpha, kNoise, kFlat };

ImagePtr makeImage(int width, int height, Pixels kind) {
  if (kind == Pixels::kNoise) return test::makeNoise(width, height);
  ImagePtr image = test::makeTrueColor(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int& pixel = image->tpixels[y][x];
      switch (kind) {
        case Pixels::kOpaque:
          pixel &= 0x00FFFFFF;
          break;
        case Pixels::kEveryAlpha:
          pixel = (pixel & 0x00FFFFFF) | ((x + y * width) % 128) << 24;
          break;
        case Pixels::kFlat:
          pixel = gdTrueColorAlpha(30, 160, 90, 40);
          break;
        case Pixels::kNoise:
          break;
      }
    }
  }
  return image;
}

struct Size {
  int width;
  int height;
  bool oneBand;  // 4 * width + 1 bytes a row, 262144 bytes a band
};

const Size kSizes[] = {
    {1, 1, true},       // only None is tried
    {1, 300, true},     // None and Up
    {300, 1, true},     // None and Sub
    {16, 16, true},     // a narrowed zlib window
    {64, 1020, true},   // exactly one band of 1020 rows of 257 bytes
    {64, 1021, false},  // one row over
    {300, 700, false},  // four bands
    {70000, 3, false},  // a row longer than a band: a band a row
};

TEST(Encoder, WritesTheImageDataLibgdWouldWrite) {
  for (const Size& size : kSizes) {
    for (const Pixels kind :
         {Pixels::kOpaque, Pixels::kEveryAlpha, Pixels::kNoise, Pixels::kFlat}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " kind " +
                   std::to_string(static_cast<int>(kind)));
      const ImagePtr image = makeImage(size.width, size.height, kind);
      const std::vector<unsigned char> ours = encode(image.get(), 4);
      const std::vector<unsigned char> theirs = test::libgdPng(image.get());
      const test::Decoded decoded = test::decodeWithLibpng(ours);
      ASSERT_TRUE(decoded.ok);
      EXPECT_EQ(decoded.warnings, std::vector<std::string>{});
      EXPECT_EQ(decoded.bitDepth, 8);
      EXPECT_EQ(decoded.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
      EXPECT_TRUE(decoded.pixels == test::decodeWithLibpng(theirs).pixels);
      // One band is one zlib stream, which pins the filters and the compression settings.
      if (size.oneBand) {
        EXPECT_TRUE(test::imageData(ours) == test::imageData(theirs));
      }
      // Each band of several is compressed on its own, with its own Huffman tables and a cold
      // window: a little more than one stream, never much more.
      const std::size_t rowsPerBand =
          std::max<std::size_t>(1, 262144 / (4 * static_cast<std::size_t>(size.width) + 1));
      const std::size_t bands =
          (static_cast<std::size_t>(size.height) + rowsPerBand - 1) / rowsPerBand;
      EXPECT_LE(test::imageData(ours).size(),
                test::imageData(theirs).size() * 105 / 100 + 1024 * bands);
    }
  }
}

// Bands compressed apart join into one stream whichever kind of block ends each: stored (noise),
// fixed Huffman codes (a few repeating bytes) or dynamic ones (text), and whether libdeflate
// compressed the band or it was coded as literals alone (noise of unevenly common bytes, where
// matches do harm).
TEST(Encoder, BandsEndingInEveryKindOfBlockJoinIntoOneStream) {
  std::vector<unsigned char> noise(1000);
  std::vector<unsigned char> uneven(100000);
  std::uint32_t state = 99;
  for (unsigned char& byte : noise) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  // Photograph-like residuals: small differences, falling off steeply either side of zero, in
  // no order a match finder could use.
  std::mt19937 random(7);
  for (unsigned char& byte : uneven) {
    const int up = std::countr_zero(random() | 0x10000u);
    const int down = std::countr_zero(random() | 0x10000u);
    byte = static_cast<unsigned char>(up - down);
  }
  {
    // Where literals alone do better than libdeflate's matches, they are taken.
    deflate::ByteBuffer band;
    png::BandCompressors compressors;
    ASSERT_TRUE(png::deflateBand(uneven, png::BandKind::kOther, true, band, compressors));
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(7);
    ASSERT_NE(compressor, nullptr);
    std::vector<unsigned char> matched(
        libdeflate_deflate_compress_bound(compressor, uneven.size()));
    const std::size_t matchedSize = libdeflate_deflate_compress(
        compressor, uneven.data(), uneven.size(), matched.data(), matched.size());
    libdeflate_free_compressor(compressor);
    EXPECT_LT(band.size() * 100, matchedSize * 98) << "coding as literals alone was not taken";
  }
  const std::string repeats = "abcdefgabcdefgabcdefgabcdefg0123456789";
  const std::vector<unsigned char> few(repeats.begin(), repeats.end());
  std::vector<unsigned char> text;
  for (int i = 0; i < 400; ++i) {
    for (const char c : std::string{"the band of one colour "} + std::to_string(i * 7)) {
      text.push_back(static_cast<unsigned char>(c));
    }
  }
  struct Kind {
    const std::vector<unsigned char>* data;
    unsigned blockType;  // the BTYPE of its single block
  };
  const Kind kinds[] = {{&noise, 0}, {&few, 1}, {&text, 2}, {&uneven, 2}};
  png::BandCompressors compressors;
  for (const Kind& first : kinds) {
    for (const Kind& second : kinds) {
      deflate::ByteBuffer stream;
      ASSERT_TRUE(png::deflateBand(*first.data, png::BandKind::kOther, false, stream, compressors));
      EXPECT_EQ((stream[0] >> 1) & 3u, first.blockType)
          << "the band begins with another kind of block";
      EXPECT_EQ(stream[0] & 1u, 0u) << "the first band's block is still final";
      ASSERT_TRUE(
          png::deflateBand(*second.data, png::BandKind::kOther, false, stream, compressors));
      ASSERT_TRUE(png::deflateBand(*second.data, png::BandKind::kOther, true, stream, compressors));
      std::vector<unsigned char> expected = *first.data;
      expected.insert(expected.end(), second.data->begin(), second.data->end());
      expected.insert(expected.end(), second.data->begin(), second.data->end());
      EXPECT_TRUE(test::rawInflated(stream, expected.size()) == expected);
    }
  }
}

// Plain bands go to zlib, the others to libdeflate or literals; they join all the same.
TEST(Encoder, PlainBandsJoinTheOthers) {
  std::vector<unsigned char> plain(300000, 0);
  for (std::size_t i = 0; i < plain.size(); i += 997) plain[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> other(70000);
  std::mt19937 random(3);
  for (unsigned char& byte : other) byte = static_cast<unsigned char>(random() % 7);
  const std::vector<unsigned char>* order[] = {&plain, &other, &plain, &plain};
  png::BandCompressors compressors;
  deflate::ByteBuffer stream;
  std::vector<unsigned char> expected;
  for (std::size_t i = 0; i < std::size(order); ++i) {
    const bool last = i + 1 == std::size(order);
    ASSERT_TRUE(png::deflateBand(*order[i],
                                 order[i] == &plain ? png::BandKind::kPlain : png::BandKind::kOther,
                                 last, stream, compressors));
    expected.insert(expected.end(), order[i]->begin(), order[i]->end());
  }
  EXPECT_TRUE(test::rawInflated(stream, expected.size()) == expected);
}

// zlib has nothing to do when flushed again with nothing new, and says so with Z_BUF_ERROR: the
// stream goes on whole.
TEST(Encoder, ZlibFlushedAgainWithNothingNewGoesOn) {
  png::ZlibDeflater zlib(8, -15, 8, Z_FILTERED);
  ASSERT_TRUE(zlib.ready());
  const std::vector<unsigned char> data(100'000, 7);
  deflate::ByteBuffer out;
  ASSERT_TRUE(zlib.compress(data, Z_SYNC_FLUSH, out));
  ASSERT_TRUE(zlib.compress({}, Z_SYNC_FLUSH, out));
  ASSERT_TRUE(zlib.compress({}, Z_FINISH, out));
  EXPECT_TRUE(test::rawInflated(out, data.size()) == data);
}

// Blocks of 4 x 4 pixels in `colours` colours, as sprites and palette art are drawn: plain
// areas, mostly, once filtered.
ImagePtr makeFewColours(int width, int height, int colours) {
  ImagePtr image = test::makeTrueColor(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int i = (x / 4 + y / 4 * 7) % colours;
      image->tpixels[y][x] = gdTrueColorAlpha(i % 256, i / 256 * 40, 90, (i * 5) % 128);
    }
  }
  return image;
}

// The filter type of each row of a several-band image, from its image data.
std::vector<unsigned char> rowFilters(const std::vector<unsigned char>& png, int width,
                                      int height) {
  const std::vector<unsigned char> data = test::imageData(png);
  const std::size_t rowBytes = 4 * static_cast<std::size_t>(width) + 1;
  std::vector<unsigned char> rows(rowBytes * static_cast<std::size_t>(height));
  uLongf size = rows.size();
  EXPECT_EQ(uncompress(rows.data(), &size, data.data(), data.size()), Z_OK);
  EXPECT_EQ(size, rows.size());
  std::vector<unsigned char> filters;
  for (std::size_t at = 0; at < size; at += rowBytes) filters.push_back(rows[at]);
  return filters;
}

// Bands of plain areas in few colours are written unfiltered; the others as libpng filters them.
TEST(Encoder, LeavesBandsOfPlainAreasInFewColoursUnfiltered) {
  struct Case {
    const char* what;
    ImagePtr image;
    bool unfiltered;
  };
  ImagePtr plain = makeImage(300, 700, Pixels::kFlat);
  // A colour for every pixel of a short stretch of each row: many colours, but the band is
  // nearly all one.
  for (int y = 0; y < 700; ++y) {
    for (int x = 0; x < 8; ++x) plain->tpixels[y][x] = gdTrueColorAlpha(y % 256, x, y / 256, 0);
  }
  Case cases[] = {
      {"256 colours", makeFewColours(300, 700, 256), true},
      {"257 colours", makeFewColours(300, 700, 257), false},
      {"plain, many colours at its edge", std::move(plain), false},
      {"noise", test::makeNoise(300, 700), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<unsigned char> png = encode(c.image.get(), 3);
    const std::vector<unsigned char> filters = rowFilters(png, 300, 700);
    const auto unfiltered = static_cast<std::size_t>(std::count(filters.begin(), filters.end(), 0));
    if (c.unfiltered) {
      EXPECT_EQ(unfiltered, filters.size());
    } else {
      EXPECT_LT(unfiltered, filters.size());
    }
    EXPECT_TRUE(test::decodeWithLibpng(png).pixels ==
                test::decodeWithLibpng(test::libgdPng(c.image.get())).pixels);
  }
}

// Noise takes bands coded as literals alone, flat images the harder level, few colours unfiltered
// bands, and smooth ones libdeflate's usual level; two bands or many.
TEST(Encoder, WritesTheSameBytesWhateverTheNumberOfWorkers) {
  const ImagePtr images[] = {test::makeNoise(300, 1500), makeImage(300, 1500, Pixels::kFlat),
                             makeImage(64, 1021, Pixels::kOpaque), makeFewColours(300, 1500, 40)};
  for (const ImagePtr& image : images) {
    const std::vector<unsigned char> alone = encode(image.get(), 1);
    for (unsigned workers : {2u, 3u, 16u}) {
      EXPECT_TRUE(encode(image.get(), workers) == alone) << workers << " workers";
    }
  }
}

TEST(Encoder, PutsTheCarriedChunksBetweenHeaderAndImageData) {
  const ImagePtr image = test::makeTrueColor(5, 4);
  std::vector<unsigned char> carried;
  for (const test::Chunk& chunk :
       test::chunksOf(test::assemblePng({{"gAMA", {0, 0, 0xB1, 0x8F}}, {"tEXt", {'k', 0, 'v'}}}))) {
    std::vector<unsigned char> bytes = test::assemblePng({chunk});
    carried.insert(carried.end(), bytes.begin() + 8, bytes.end());
  }
  std::vector<std::string> types;
  for (const test::Chunk& chunk : test::chunksOf(encode(image.get(), 1, carried))) {
    types.push_back(chunk.type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "gAMA", "tEXt", "IDAT", "IEND"}));
}

TEST(Encoder, ReportsAFailingSink) {
  for (const Size size : {Size{20, 20, true}, Size{300, 700, false}}) {
    const ImagePtr image = test::makeNoise(size.width, size.height);
    const std::size_t whole = encode(image.get(), 4).size();
    for (std::size_t limit :
         {std::size_t{0}, std::size_t{7}, std::size_t{40}, whole / 2, whole - 1}) {
      MemorySink sink(limit);
      EXPECT_FALSE(png::encodePng(rowsOf(image.get()), {}, sink, 4)) << "limit " << limit;
    }
  }
}

}  // namespace
}  // namespace edgewick
