// How a band's effort is chosen: a sample from its middle says whether libdeflate's matches can
// pay for themselves. Bands on either side of the line, and on it, must come out whole, no larger
// than the better of the two codings by more than the sample's misjudgement allows, and the same
// whichever compressor state and number of workers made them.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "deflate/literal_coding.h"
#include "png/write/band_deflate.h"
#include "support/fixtures.h"
#include "support/whole_png.h"

namespace edgewick {
namespace {

constexpr std::size_t kBandBytes = 256 * 1024;

class MemorySink final : public png::ByteSink {
 public:
  bool write(std::span<const unsigned char> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
  }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// Photograph-like residuals, small and falling off steeply either side of zero, in which a share
// `repeats` (in thousandths) of the stretches is a copy of an earlier one: from none, where
// literals win clearly, to enough that matches do.
std::vector<unsigned char> residuals(unsigned repeats, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> data;
  data.reserve(kBandBytes);
  while (data.size() < kBandBytes) {
    if (data.size() > 4096 && random() % 1000 < repeats) {
      const std::size_t length = 8 + random() % 40;
      const std::size_t from = data.size() - 4 * (1 + random() % 1000);
      for (std::size_t i = 0; i < length && data.size() < kBandBytes; ++i) {
        data.push_back(data[from + i]);
      }
      continue;
    }
    const int up = std::countr_zero(random() | 0x10000u);
    const int down = std::countr_zero(random() | 0x10000u);
    data.push_back(static_cast<unsigned char>(up - down));
  }
  return data;
}

std::size_t matchedSize(const std::vector<unsigned char>& data) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(7);
  std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor, data.size()));
  const std::size_t size =
      libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(compressor);
  return size;
}

TEST(BandChoice, BandsEitherSideOfTheLineComeOutWholeAndNoLarger) {
  bool literalsFirst = false;
  bool matchesTaken = false;
  png::BandCompressors used;  // kept from case to case, as a worker keeps it from band to band
  for (unsigned repeats = 0; repeats <= 12; ++repeats) {
    SCOPED_TRACE(repeats);
    const std::vector<unsigned char> data = residuals(repeats, 11 + repeats);
    deflate::ByteBuffer band;
    ASSERT_TRUE(png::deflateBand(data, png::BandKind::kOther, true, band, used));
    EXPECT_TRUE(test::rawInflated(band, data.size()) == data);
    png::BandCompressors fresh;
    deflate::ByteBuffer again;
    ASSERT_TRUE(png::deflateBand(data, png::BandKind::kOther, true, again, fresh));
    EXPECT_TRUE(band == again) << "the bytes depend on what the compressor did before";

    const deflate::LiteralBlocks literals(data, true);
    const std::size_t best = std::min(literals.size(), matchedSize(data));
    EXPECT_LE(band.size() * 1000, best * 1005) << "the sample chose the clearly worse coding";
    deflate::ByteBuffer literalOnly;
    literals.appendTo(literalOnly);
    if (band == literalOnly) {
      literalsFirst = literalsFirst || literals.size() <= matchedSize(data);
    } else {
      matchesTaken = true;
    }
  }
  EXPECT_TRUE(literalsFirst) << "no band of the sweep was coded as literals";
  EXPECT_TRUE(matchesTaken) << "no band of the sweep was coded with matches";
}

// An image of such bands: each row sums the residuals up, alpha too (halved to libgd's scale),
// so that libpng's heuristic takes the Sub filter and gives them back, spread enough to be
// sampled, and each band's repeat more than the last one's.
TEST(BandChoice, ImagesAtTheLineWriteTheSameBytesOnAnyNumberOfWorkers) {
  const int width = 256;
  const int rowsPerBand = static_cast<int>(kBandBytes / (4 * width + 1));
  const int height = 12 * rowsPerBand;
  ImagePtr image = test::makeTrueColor(width, height);
  for (int band = 0; band < 12; ++band) {
    const std::vector<unsigned char> data =
        residuals(static_cast<unsigned>(3 * band), static_cast<std::uint32_t>(3 + band));
    std::size_t next = 0;
    for (int y = band * rowsPerBand; y < (band + 1) * rowsPerBand; ++y) {
      unsigned char sums[4] = {};
      for (int x = 0; x < width; ++x) {
        for (unsigned char& sum : sums) sum = static_cast<unsigned char>(sum + data[next++]);
        image->tpixels[y][x] = gdTrueColorAlpha(sums[0], sums[1], sums[2], sums[3] >> 1);
      }
    }
  }
  const png::TrueColorRows rows{{image->tpixels, static_cast<std::size_t>(height)},
                                static_cast<std::size_t>(width)};
  std::vector<unsigned char> alone;
  for (unsigned workers : {1u, 2u, 3u, 16u}) {
    MemorySink sink;
    ASSERT_TRUE(png::encodePng(rows, {}, sink, workers));
    if (workers == 1) alone = sink.bytes();
    EXPECT_TRUE(sink.bytes() == alone) << workers << " workers";
  }
  EXPECT_TRUE(test::decodeWithLibpng(alone).pixels ==
              test::decodeWithLibpng(test::libgdPng(image.get())).pixels);
}

}  // namespace
}  // namespace edgewick
