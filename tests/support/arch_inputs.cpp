// Writes the images that two builds of the tool, for two architectures, are held against each
// other on: large photograph-like RGB and RGBA (several bands, the common image data path), a
// screenshot-like image of plain bands, noise, interlaced, 16-bit, palette and low-depth grey, and
// corrupted copies (cut short, a wrong CRC, damaged image data with a right CRC).
// Usage: edgewick_arch_inputs DIR
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

using edgewick::test::RawPng;

// Gives one sample that depends on its arguments alone: a smooth wave of light, scaled to the
// sample range, plus a little noise taken from a hash of the position. The sine and the cosine
// each add at most 0.25 either way to 0.5, so light stays within 0 to 1.
std::uint16_t photoSample(int x, int y, int channel, int width, int height, int maximum) {
  const double u = static_cast<double>(x) / width;
  const double v = static_cast<double>(y) / height;
  const double light =
      0.5 + 0.25 * std::sin(u * 9.0 + v * 3.0 + channel) + 0.25 * std::cos(v * 7.0 - u * 2.0);
  // A fixed hash, so that noise keeps the filters and the matcher honest.
  std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u +
                    static_cast<std::uint32_t>(y) * 668265263u +
                    static_cast<std::uint32_t>(channel) * 2147483647u;
  // The hash is in 32-bit unsigned arithmetic, so the products wrap in a defined way. Signed
  // values here would overflow.
  h = (h ^ (h >> 13)) * 1274126177u;
  // The remainder is 0 to 8, so the noise runs from -4 to 4.
  const double noise = static_cast<double>((h ^ (h >> 16)) % 9) - 4.0;
  // The noise is counted in steps of an 8-bit sample. At 16 bits one step is 65535 / 255 = 257, so
  // the noise looks equally strong at both depths.
  const double value = light * maximum * 0.9 + noise * (maximum / 255.0);
  // Dark places with negative noise fall below 0, and a negative double must be clamped before it
  // is turned into an unsigned type.
  return static_cast<std::uint16_t>(value < 0 ? 0 : value > maximum ? maximum : value);
}

RawPng photo(int width, int height, int colourType, int bitDepth, bool interlaced = false) {
  RawPng png;
  png.width = width;
  png.height = height;
  png.colourType = colourType;
  png.bitDepth = bitDepth;
  png.interlaced = interlaced;
  // Any other colour type gets one sample per pixel, which lowDepth() relies on when it asks for
  // grey.
  const int channels = colourType == PNG_COLOR_TYPE_RGBA         ? 4
                       : colourType == PNG_COLOR_TYPE_RGB        ? 3
                       : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                 : 1;
  // Gives 255 for 8 bits and 65535 for 16, the largest value a row's 16-bit samples can hold.
  const int maximum = (1 << bitDepth) - 1;
  for (int y = 0; y < height; ++y) {
    std::vector<std::uint16_t> row;
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c)
        row.push_back(photoSample(x, y, c, width, height, maximum));
    }
    png.rows.push_back(std::move(row));
  }
  return png;
}

// Window-like panes of one colour with thin rules, as a screenshot's bands are.
RawPng screenshot(int width, int height) {
  RawPng png;
  png.width = width;
  png.height = height;
  png.colourType = PNG_COLOR_TYPE_RGB;
  for (int y = 0; y < height; ++y) {
    std::vector<std::uint16_t> row;
    for (int x = 0; x < width; ++x) {
      // Full rules fall on every 240th column and 180th row. The last term draws a ragged line
      // every 18 rows, like text: at y = 9 it covers the first 120 + 9 = 129 columns of each pane.
      const bool rule = x % 240 == 0 || y % 180 == 0 || (y % 18 == 9 && x % 240 < 120 + y % 37);
      // Each pane is 9 darker than the one to its left. At a width of 1920 the last is 230 - 7 * 9
      // = 167, well clear of the rules' 40.
      const auto shade = static_cast<std::uint16_t>(rule ? 40 : 230 - (x / 240) * 9);
      row.insert(row.end(), {shade, static_cast<std::uint16_t>(shade - 5), shade});
    }
    png.rows.push_back(std::move(row));
  }
  return png;
}

RawPng lowDepth(int width, int height, int colourType, int bitDepth) {
  // Made as grey so that each pixel is one sample below 1 << bitDepth, which is also a valid
  // palette index. The colour type is changed afterwards.
  RawPng png = photo(width, height, PNG_COLOR_TYPE_GRAY, bitDepth);
  png.colourType = colourType;
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    png.paletteSize = 1 << bitDepth;
    // Half of the entries get an alpha, and PNG takes the rest as opaque. With 16 entries the
    // eight alphas run 0, 15, 31 and so on up to 111.
    for (int i = 0; i < png.paletteSize / 2; ++i) {
      png.paletteAlpha.push_back(static_cast<std::uint8_t>(i * 255 / png.paletteSize));
    }
  } else {
    png.colourKey = std::vector<std::uint16_t>{1};
  }
  return png;
}

// Offset of the first IDAT chunk's data.
std::size_t firstImageData(const std::vector<unsigned char>& png) {
  // Skips the 8-byte PNG signature.
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                               std::size_t{png[at + 2]} << 8 | png[at + 3];
    if (std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                    png.begin() + static_cast<std::ptrdiff_t>(at + 8)) == "IDAT") {
      return at + 8;
    }
    // Length, type and CRC take 4 bytes each around the data, so an IHDR of 13 bytes at offset 8
    // leads on to 33.
    at += 12 + length;
  }
  return png.size();
}

// Needs the named file to be in the directory already, with more than 100 bytes in its first IDAT
// chunk.
void writeCorrupted(const std::string& dir, const std::string& from) {
  const std::vector<unsigned char> good = edgewick::test::readBytes(dir + "/" + from + ".png");
  std::vector<unsigned char> cut(good.begin(),
                                 good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  edgewick::test::writeBytes(dir + "/" + from + "-cut.png", cut);
  const std::size_t data = firstImageData(good);
  std::vector<unsigned char> badCrc = good;
  // One bit changes and the stored CRC stays, so the two no longer agree.
  badCrc[data + 100] ^= 0x10;
  edgewick::test::writeBytes(dir + "/" + from + "-bad-crc.png", badCrc);
  // The same damage with the chunk's CRC made right again: zlib or the Adler-32 finds it.
  std::vector<unsigned char> badData = badCrc;
  // The chunk's length is the four bytes before its type, hence 8 bytes before the data, highest
  // byte first.
  const std::size_t length = std::size_t{good[data - 8]} << 24 | std::size_t{good[data - 7]} << 16 |
                             std::size_t{good[data - 6]} << 8 | good[data - 5];
  // A chunk's CRC covers its type and data but not its length, so it starts 4 bytes before the
  // data.
  const uLong crc = crc32(0, badData.data() + data - 4, static_cast<uInt>(length + 4));
  for (int i = 0; i < 4; ++i) {
    badData[data + length + static_cast<std::size_t>(i)] =
        static_cast<unsigned char>(crc >> (24 - 8 * i));
  }
  edgewick::test::writeBytes(dir + "/" + from + "-bad-data.png", badData);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: edgewick_arch_inputs DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  using edgewick::test::writeRawPng;
  writeRawPng(photo(2000, 1500, PNG_COLOR_TYPE_RGB, 8), dir + "/photo-rgb.png");
  writeRawPng(photo(1500, 1100, PNG_COLOR_TYPE_RGBA, 8), dir + "/photo-rgba.png");
  writeRawPng(photo(640, 480, PNG_COLOR_TYPE_RGBA, 8, true), dir + "/interlaced-rgba.png");
  writeRawPng(photo(517, 389, PNG_COLOR_TYPE_RGB, 16), dir + "/rgb-16.png");
  writeRawPng(photo(333, 222, PNG_COLOR_TYPE_GRAY_ALPHA, 16, true),
              dir + "/grey-alpha-16-interlaced.png");
  writeRawPng(screenshot(1920, 1080), dir + "/screenshot.png");
  // 301 samples of 4 bits end half way through a byte, so the rows have padding bits.
  writeRawPng(lowDepth(301, 203, PNG_COLOR_TYPE_PALETTE, 4), dir + "/palette-4.png");
  writeRawPng(lowDepth(299, 97, PNG_COLOR_TYPE_GRAY, 2), dir + "/grey-2-key.png");
  writeRawPng(lowDepth(64, 64, PNG_COLOR_TYPE_GRAY, 1), dir + "/grey-1.png");
  // The temporary that owns the image lives to the end of the statement, so the pointer from get()
  // holds for the whole call.
  edgewick::test::writePngFile(edgewick::test::makeNoise(900, 700).get(), dir + "/noise-rgba.png");
  edgewick::test::writePngFile(edgewick::test::makePalette(640, 400, 200).get(),
                               dir + "/palette-libgd.png");
  edgewick::test::writePngFile(edgewick::test::makeTrueColor(1, 1).get(), dir + "/one-pixel.png");
  // Has to follow the writes above, since it reads both images back from the directory.
  writeCorrupted(dir, "photo-rgb");
  writeCorrupted(dir, "interlaced-rgba");
  return 0;
}
