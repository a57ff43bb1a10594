#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <climits>

#include "support/fixtures.h"
#include "support/whole_image.h"

namespace edgewick {
namespace {

using test::firstDifference;
using test::referenceFrame;

int interiorCount(gdImagePtr source, std::int32_t width) {
  // A pixel is interior when two frame colours that differ in every channel leave it alike.
  const ImagePtr a = paintFrame(source, {10, 20, 30, 40, width});
  const ImagePtr b = paintFrame(source, {200, 210, 220, 100, width});
  int count = 0;
  for (int y = 0; y < gdImageSY(source); ++y) {
    for (int x = 0; x < gdImageSX(source); ++x) {
      count += gdImageGetPixel(a.get(), x, y) == gdImageGetPixel(b.get(), x, y);
    }
  }
  return count;
}

struct Geometry {
  int sx;
  int sy;
  std::int32_t width;
  int interior;
};

void PrintTo(const Geometry& g, std::ostream* out) {
  *out << g.sx << "x" << g.sy << " width " << g.width;
}

class BandGeometry : public testing::TestWithParam<Geometry> {};

TEST_P(BandGeometry, PaintsWidthPlusOnePixelsOnEachSide) {
  const Geometry g = GetParam();
  for (const ImagePtr& source : {test::makeTrueColor(g.sx, g.sy), test::makePalette(g.sx, g.sy)}) {
    EXPECT_EQ(interiorCount(source.get(), g.width), g.interior);
    const FrameSettings settings{250, 5, 128, 60, g.width};
    const ImagePtr painted = paintFrame(source.get(), settings);
    EXPECT_EQ(firstDifference(referenceFrame(source.get(), settings).get(), painted.get()), "");
  }
}

const Geometry kGeometries[] = {
    {1, 1, 0, 0},            // all frame
    {2, 2, 0, 0},            // all frame
    {3, 3, 0, 1},            // the centre survives
    {10, 10, 0, 64},         // 8x8 interior
    {9, 9, 3, 1},            // only (4,4)
    {8, 8, 3, 0},            // 2w+3 = 9 > 8
    {12, 9, 1, 40},          // (12-4) x (9-4)
    {40, 3, 0, 38},          // one interior row
    {10, 7, -1, 70},         // no band at all
    {10, 7, -1000, 70},      //
    {10, 7, INT32_MIN, 70},  // beyond the point where 32 bits overflow
    {10, 7, INT32_MAX, 0},   // w + 1 would overflow
};

INSTANTIATE_TEST_SUITE_P(SizesAndWidths, BandGeometry, testing::ValuesIn(kGeometries));

TEST(PaintFrame, KeepsTrueColorChannelsAndAlpha) {
  const ImagePtr source = test::makeTrueColor(17, 11);
  const ImagePtr painted = paintFrame(source.get(), {1, 2, 3, 127, 2});
  EXPECT_EQ(firstDifference(referenceFrame(source.get(), {1, 2, 3, 127, 2}).get(), painted.get()),
            "");
  EXPECT_EQ(gdImageGetPixel(painted.get(), 5, 4), gdImageGetPixel(source.get(), 5, 4));
  // A transparent band keeps its colour components.
  EXPECT_EQ(gdImageGetPixel(painted.get(), 0, 0), gdTrueColorAlpha(1, 2, 3, 127));
}

TEST(PaintFrame, TurnsPaletteIntoTrueColorWithEntryAlpha) {
  const ImagePtr source = test::makePalette(9, 6);
  const ImagePtr painted = paintFrame(source.get(), {0, 0, 0, 0, 0});
  ASSERT_TRUE(gdImageTrueColor(painted.get()));
  EXPECT_EQ(painted->alphaBlendingFlag, 0);
  EXPECT_EQ(firstDifference(referenceFrame(source.get(), {0, 0, 0, 0, 0}).get(), painted.get()),
            "");
  // (3,1) holds index 5; (4,2) holds index 1, the fully transparent entry.
  const int five = gdImageGetPixel(painted.get(), 3, 1);
  EXPECT_EQ(gdTrueColorGetRed(five), source->red[5]);
  EXPECT_EQ(gdTrueColorGetAlpha(five), source->alpha[5]);
  EXPECT_EQ(gdTrueColorGetAlpha(gdImageGetPixel(painted.get(), 4, 2)), gdAlphaTransparent);
}

// A grey or RGB PNG whose only transparency is a tRNS colour key: libgd decodes the keyed pixels
// as opaque and keeps the key as the image's transparent colour.
struct KeyedSource {
  const char* name;
  test::RawPng png;
  int keyedX;
  int keyedY;
};

test::RawPng sixByFive(int colourType, int bitDepth) {
  test::RawPng png;
  png.width = 6;
  png.height = 5;
  png.colourType = colourType;
  png.bitDepth = bitDepth;
  return png;
}

test::RawPng keyedGrey(int bitDepth, std::uint16_t key) {
  test::RawPng png = sixByFive(PNG_COLOR_TYPE_GRAY, bitDepth);
  const int levels = 1 << bitDepth;
  for (int y = 0; y < png.height; ++y) {
    png.rows.emplace_back();
    for (int x = 0; x < png.width; ++x) {
      png.rows.back().push_back(static_cast<std::uint16_t>((x + y * png.width) % levels));
    }
  }
  png.rows[2][2] = key;
  png.colourKey = std::vector<std::uint16_t>{key};
  return png;
}

test::RawPng keyedRgb(int bitDepth, std::uint16_t scale) {
  test::RawPng png = sixByFive(PNG_COLOR_TYPE_RGB, bitDepth);
  for (int y = 0; y < png.height; ++y) {
    png.rows.emplace_back();
    for (int x = 0; x < png.width; ++x) {
      for (int c = 0; c < 3; ++c)
        png.rows.back().push_back(static_cast<std::uint16_t>((x * 40 + y * 9 + c) * scale));
    }
  }
  const std::vector<std::uint16_t> key{static_cast<std::uint16_t>(7 * scale),
                                       static_cast<std::uint16_t>(8 * scale),
                                       static_cast<std::uint16_t>(9 * scale)};
  std::copy(key.begin(), key.end(), png.rows[3].begin() + 3 * 3);
  png.colourKey = key;
  return png;
}

TEST(PaintFrame, ColourKeyedPixelsBecomeTransparent) {
  const KeyedSource sources[] = {
      {"grey 8-bit", keyedGrey(8, 50), 2, 2},
      {"grey 2-bit", keyedGrey(2, 1), 2, 2},
      {"rgb 8-bit", keyedRgb(8, 1), 3, 3},
      {"rgb 16-bit", keyedRgb(16, 256), 3, 3},
  };
  const test::TempDir dir;
  for (const KeyedSource& s : sources) {
    SCOPED_TRACE(s.name);
    const std::string path = dir.file("keyed.png");
    test::writeRawPng(s.png, path);
    const ImagePtr source = test::loadPng(path);
    ASSERT_TRUE(source);
    ASSERT_NE(gdImageGetTransparent(source.get()), -1);
    const int keyed = gdImageGetPixel(source.get(), s.keyedX, s.keyedY);
    ASSERT_EQ(gdImageAlpha(source.get(), keyed), gdAlphaOpaque);

    const ImagePtr painted = paintFrame(source.get(), {9, 9, 9, 0, 0});
    EXPECT_EQ(firstDifference(referenceFrame(source.get(), {9, 9, 9, 0, 0}).get(), painted.get()),
              "");
    const int out = gdImageGetPixel(painted.get(), s.keyedX, s.keyedY);
    EXPECT_EQ(gdTrueColorGetAlpha(out), gdAlphaTransparent);
    EXPECT_EQ(gdTrueColorGetRed(out), gdImageRed(source.get(), keyed));
    EXPECT_EQ(gdTrueColorGetBlue(out), gdImageBlue(source.get(), keyed));
    // Its neighbour is not keyed and stays opaque.
    EXPECT_EQ(gdTrueColorGetAlpha(gdImageGetPixel(painted.get(), s.keyedX + 1, s.keyedY)),
              gdAlphaOpaque);
  }
}

struct Composition {
  FrameSettings colour;
  int stored;
};

void PrintTo(const Composition& c, std::ostream* out) {
  *out << "rgba(" << c.colour.red << "," << c.colour.green << "," << c.colour.blue << ","
       << c.colour.alpha << ")";
}

class FrameColour : public testing::TestWithParam<Composition> {};

TEST_P(FrameColour, IsComposedUncheckedAndStoredAsLibgdStoresIt) {
  const Composition c = GetParam();
  const ImagePtr source = test::makeTrueColor(3, 3);
  const ImagePtr painted = paintFrame(source.get(), c.colour);
  EXPECT_EQ(painted->tpixels[0][0], c.stored);
  EXPECT_EQ(painted->tpixels[1][1], source->tpixels[1][1]);
  EXPECT_EQ(firstDifference(referenceFrame(source.get(), c.colour).get(), painted.get()), "");
}

const Composition kCompositions[] = {
    {{255, 0, 0, 0, 0}, 0x00FF0000},
    {{255, 255, 255, 127, 0}, 0x7FFFFFFF},
    {{256, 0, 0, 0, 0}, 0x01000000},  // red carries into alpha
    {{0, 0, 0, 128, 0}, INT32_MIN},   // alpha into bit 31
    {{-1, 0, 0, 0, 0}, -65536},       // 0xFFFF0000
    // a, r, g and b all 0x7FFFFFFF: 0xFF000000 + 0xFFFF0000 + 0xFFFFFF00 + 0x7FFFFFFF wraps to
    // 0x7EFEFEFF
    {{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0}, 0x7EFEFEFF},
    {{255, 255, 255, 255, 0}, -1},  // -1 is an ordinary value
    {{255, 255, 254, 255, 0}, 0},   // -2, styled: nothing stored
    {{255, 255, 253, 255, 0}, 0},   // -3, brushed
    {{255, 255, 252, 255, 0}, 0},   // -4, styled brushed
    {{255, 255, 251, 255, 0}, 0},   // -5, tiled
    {{255, 255, 250, 255, 0}, -6},  // -6 is stored as it is
    {{255, 255, 249, 255, 0}, 0},   // -7, anti-aliased colour 0
};

INSTANTIATE_TEST_SUITE_P(InAndOutOfRange, FrameColour, testing::ValuesIn(kCompositions));

ImagePtr withColourKeyAtCentre(ImagePtr image) {
  const int centre =
      gdImageGetPixel(image.get(), gdImageSX(image.get()) / 2, gdImageSY(image.get()) / 2);
  gdImageColorTransparent(image.get(), centre);
  return image;
}

ImagePtr withoutColourKey(ImagePtr image) {
  gdImageColorTransparent(image.get(), -1);
  return image;
}

// Every source kind, with and without a colour key, at every size and width and in every colour
// of the tables above: the pass must agree with the literal per-pixel loop to the bit.
TEST(PaintFrame, AgreesWithThePerPixelLoopEverywhere) {
  for (const Geometry& g : kGeometries) {
    const ImagePtr sources[] = {withoutColourKey(test::makeTrueColor(g.sx, g.sy)),
                                withColourKeyAtCentre(test::makeTrueColor(g.sx, g.sy)),
                                withoutColourKey(test::makePalette(g.sx, g.sy)),
                                withColourKeyAtCentre(test::makePalette(g.sx, g.sy))};
    for (const ImagePtr& source : sources) {
      for (const Composition& c : kCompositions) {
        FrameSettings settings = c.colour;
        settings.width = g.width;
        SCOPED_TRACE(testing::PrintToString(g) +
                     (gdImageTrueColor(source.get()) ? ", truecolor" : ", palette") + ", key " +
                     std::to_string(gdImageGetTransparent(source.get())) + ", " +
                     testing::PrintToString(c));
        EXPECT_EQ(firstDifference(referenceFrame(source.get(), settings).get(),
                                  paintFrame(source.get(), settings).get()),
                  "");
      }
    }
  }
}

}  // namespace
}  // namespace edgewick
