// Writes benchmark inputs. Usage: edgewick_bench_inputs KIND WIDTH HEIGHT OUT.png [SEED]
// KIND is rgba, rgb, palette or rgba-interlaced, photo-like (smooth structure with mild noise
// and, for RGBA, alpha that varies across the image), written by libgd; rgba-streamed, the same
// written row by row with edgewick's own encoder on every CPU: libgd would take many minutes, and
// gigabytes, for the largest images; or icon and palette-art, drawings that SEED varies.
#include <gd.h>
#include <gdfonts.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "png/write/encoder.h"

namespace {

// A cheap per-pixel hash, so the noise is the same on every run.
int noise(std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
  std::uint32_t h = x * 374761393u + y * 668265263u + channel * 2147483647u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<int>((h ^ (h >> 16)) % 9) - 4;
}

int clamp255(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v); }

int photoPixel(int x, int y, int width, int height, bool withAlpha) {
  const double u = static_cast<double>(x) / width;
  const double v = static_cast<double>(y) / height;
  const double light =
      0.5 + 0.25 * std::sin(u * 9.0 + v * 3.0) + 0.25 * std::cos(v * 7.0 - u * 2.0);
  const auto ux = static_cast<std::uint32_t>(x);
  const auto uy = static_cast<std::uint32_t>(y);
  const int red = clamp255(light * 200 + 40 * u + noise(ux, uy, 0));
  const int green = clamp255(light * 150 + 60 * v + noise(ux, uy, 1));
  const int blue = clamp255(255 - light * 180 + noise(ux, uy, 2));
  const int alpha = withAlpha ? static_cast<int>(60 * (0.5 + 0.5 * std::sin(u * 5 + v * 4))) : 0;
  return gdTrueColorAlpha(red, green, blue, alpha);
}

// The same numbers from the same seed on every machine.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  double unit() { return static_cast<double>(next() % 10000) / 10000.0; }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
  std::size_t index(std::size_t n) { return next() % n; }

 private:
  std::uint32_t state_;
};

struct Rgba {
  int red, green, blue, alpha;  // alpha 0 (clear) to 255 (opaque)
};

// A shape of an icon, in units of the icon's size; what covers a point is the last shape there.
struct Shape {
  enum Kind { kEllipse, kRoundedSquare, kRing } kind;
  double x, y, rx, ry;  // centre and radii; a ring's ry is its inner radius
  Rgba colour;
  bool lowerHalf = false;  // a ring cut to its lower half, as a mouth
  bool covers(double px, double py) const {
    const double dx = px - x;
    const double dy = py - y;
    if (kind == kEllipse) return (dx * dx) / (rx * rx) + (dy * dy) / (ry * ry) <= 1;
    if (kind == kRing) {
      const double d = std::sqrt(dx * dx + dy * dy);
      return d <= rx && d >= ry && (!lowerHalf || dy > 0.02);
    }
    const double corner = rx * 0.3;  // a rounded square: its corners are circles
    const double ox = std::max(std::abs(dx) - (rx - corner), 0.0);
    const double oy = std::max(std::abs(dy) - (ry - corner), 0.0);
    return std::abs(dx) <= rx && std::abs(dy) <= ry && ox * ox + oy * oy <= corner * corner;
  }
};

Rgba randomColour(Draw& draw) {
  return {40 + draw.below(216), 40 + draw.below(216), 40 + draw.below(216), 255};
}

Rgba darker(Rgba c) { return {c.red * 3 / 5, c.green * 3 / 5, c.blue * 3 / 5, c.alpha}; }
Rgba lighter(Rgba c) {
  return {(c.red + 255) / 2, (c.green + 255) / 2, (c.blue + 255) / 2, c.alpha};
}

// An app icon or an emoji face: flat shapes on a clear ground, a soft shadow under them, every
// edge smoothed by its coverage of 4 x 4 samples a pixel.
std::vector<Shape> iconShapes(std::uint32_t seed) {
  Draw draw(seed);
  const Rgba base = randomColour(draw);
  const bool round = draw.below(2) == 0;
  const Shape::Kind outer = round ? Shape::kEllipse : Shape::kRoundedSquare;
  std::vector<Shape> shapes;
  for (int i = 0; i < 4; ++i) {  // the shadow, darkest at its middle
    const double r = 0.44 - 0.015 * i;
    shapes.push_back({outer, 0.5, 0.53, r, r, {0, 0, 0, 30 + 15 * i}});
  }
  shapes.push_back({outer, 0.5, 0.5, 0.44, 0.44, darker(base)});
  shapes.push_back({outer, 0.5, 0.5, 0.42, 0.42, base});
  shapes.push_back({Shape::kEllipse, 0.5, 0.3, 0.28, 0.12, lighter(base)});
  const double eyeX = 0.14 + 0.06 * draw.unit();
  const double eyeY = 0.4 + 0.06 * draw.unit();
  const double eyeR = 0.04 + 0.03 * draw.unit();
  const Rgba eye = darker(darker(randomColour(draw)));
  for (const double side : {-1.0, 1.0}) {
    shapes.push_back({Shape::kEllipse, 0.5 + side * eyeX, eyeY, eyeR, eyeR * 1.4, eye});
    shapes.push_back({Shape::kEllipse,
                      0.5 + side * eyeX + eyeR * 0.3,
                      eyeY - eyeR * 0.5,
                      eyeR * 0.3,
                      eyeR * 0.3,
                      {255, 255, 255, 255}});
  }
  const double mouth = 0.12 + 0.1 * draw.unit();
  shapes.push_back({Shape::kRing, 0.5, 0.58, mouth, mouth - 0.035, eye, true});
  if (draw.below(2) == 0) {  // a badge at a corner
    shapes.push_back({Shape::kEllipse, 0.8, 0.2, 0.12, 0.12, {255, 255, 255, 255}});
    shapes.push_back({Shape::kEllipse, 0.8, 0.2, 0.1, 0.1, randomColour(draw)});
  }
  return shapes;
}

int iconPixel(const std::vector<Shape>& shapes, int x, int y, int size) {
  double red = 0, green = 0, blue = 0, alpha = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      const double px = (x + (sx + 0.5) / 4) / size;
      const double py = (y + (sy + 0.5) / 4) / size;
      // Composited bottom up, so that the shadow shows through where it is alone.
      double r = 0, g = 0, b = 0, a = 0;
      for (const Shape& shape : shapes) {
        if (!shape.covers(px, py)) continue;
        const double over = shape.colour.alpha / 255.0;
        r = shape.colour.red * over + r * (1 - over);
        g = shape.colour.green * over + g * (1 - over);
        b = shape.colour.blue * over + b * (1 - over);
        a = over + a * (1 - over);
      }
      red += r;
      green += g;
      blue += b;
      alpha += a;
    }
  }
  if (alpha == 0) return gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent);
  return gdTrueColorAlpha(clamp255(red / alpha), clamp255(green / alpha), clamp255(blue / alpha),
                          gdAlphaMax - static_cast<int>(alpha / 16 * gdAlphaMax + 0.5));
}

// Palette art, as a game's or a web page's: a dithered sky, plain ground, blocks, round shapes,
// lines and lettering in a few dozen colours, some of them translucent.
void drawPaletteArt(gdImagePtr image, std::uint32_t seed) {
  Draw draw(seed);
  const int width = gdImageSX(image);
  const int height = gdImageSY(image);
  const int skyTop = gdImageColorAllocate(image, 60 + draw.below(60), 90 + draw.below(60), 200);
  const int skyLow = gdImageColorAllocate(image, 150 + draw.below(60), 190, 240);
  const int ground = gdImageColorAllocate(image, 70, 120 + draw.below(80), 50);
  const int horizon = height * 3 / 5;
  static constexpr int kBayer[4][4] = {
      {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (int y = 0; y < horizon; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool low = kBayer[y % 4][x % 4] < 16 * y / horizon;
      gdImageSetPixel(image, x, y, low ? skyLow : skyTop);
    }
  }
  gdImageFilledRectangle(image, 0, horizon, width - 1, height - 1, ground);
  std::array<int, 24> colours{};
  for (int& colour : colours) {
    const Rgba c = randomColour(draw);
    colour = gdImageColorAllocate(image, c.red, c.green, c.blue);
  }
  const int shadow = gdImageColorAllocateAlpha(image, 0, 0, 0, 80);
  const int blocks = 6 + draw.below(10);
  for (int i = 0; i < blocks; ++i) {
    const int x = draw.below(width);
    const int y = horizon - 20 - draw.below(horizon / 2);
    const int w = 20 + draw.below(width / 5);
    const int h = horizon - y;
    gdImageFilledRectangle(image, x + 6, y + 6, x + w + 6, y + h + 6, shadow);
    gdImageFilledRectangle(image, x, y, x + w, y + h, colours[draw.index(colours.size())]);
    gdImageRectangle(image, x, y, x + w, y + h, colours[draw.index(colours.size())]);
    for (int wy = y + 6; wy + 6 < y + h; wy += 12) {  // windows
      for (int wx = x + 5; wx + 6 < x + w; wx += 10) {
        gdImageFilledRectangle(image, wx, wy, wx + 4, wy + 5,
                               colours[static_cast<std::size_t>(i) % colours.size()]);
      }
    }
  }
  for (int i = 0; i < 5 + draw.below(6); ++i) {
    const int x = draw.below(width);
    const int y = horizon + draw.below(height - horizon);
    const int d = 10 + draw.below(60);
    gdImageFilledEllipse(image, x + 4, y + 4, d, d / 2 + 4, shadow);
    gdImageFilledEllipse(image, x, y, d, d / 2 + 4, colours[draw.index(colours.size())]);
  }
  for (int i = 0; i < 8; ++i) {
    gdImageLine(image, draw.below(width), draw.below(height), draw.below(width), draw.below(height),
                colours[draw.index(colours.size())]);
  }
  unsigned char text[] = "SCORE 000000  LEVEL 00";
  for (int i = 6; i < 12; ++i) text[i] = static_cast<unsigned char>('0' + draw.below(10));
  gdImageString(image, gdFontGetSmall(), 8, 6, text, colours[0]);
}

class FileSink final : public edgewick::png::ByteSink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  bool write(std::span<const unsigned char> bytes) override {
    // An empty span may have no storage at all, and fwrite must not see its null pointer.
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
  }

 private:
  std::FILE* file_;
};

int writeStreamed(int width, int height, const char* path) {
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return 1;
  FileSink sink(out);
  edgewick::png::PngWriter writer(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                  sink, std::thread::hardware_concurrency());
  bool written = writer.start({});
  for (int y = 0; written && y < height; ++y) {
    const std::span<int> row = writer.nextRow();
    for (int x = 0; x < width; ++x)
      row[static_cast<std::size_t>(x)] = photoPixel(x, y, width, height, true);
    written = writer.rowDone();
  }
  written = written && writer.finish();
  return std::fclose(out) == 0 && written ? 0 : 1;
}

}  // namespace

// Writes `image` with libgd and lets go of it, whatever happens.
int savePng(gdImagePtr image, const char* path) {
  FILE* out = std::fopen(path, "wb");
  if (out != nullptr) gdImagePng(image, out);
  gdImageDestroy(image);
  return out != nullptr && std::fclose(out) == 0 ? 0 : 1;
}

int writeDrawing(const char* kind, int width, int height, const char* path, std::uint32_t seed) {
  const bool icon = std::strcmp(kind, "icon") == 0;
  gdImagePtr image = icon ? gdImageCreateTrueColor(width, height) : gdImageCreate(width, height);
  if (image == nullptr) return 1;
  if (icon) {
    const std::vector<Shape> shapes = iconShapes(seed);
    gdImageAlphaBlending(image, 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) gdImageSetPixel(image, x, y, iconPixel(shapes, x, y, width));
    }
    gdImageSaveAlpha(image, 1);
  } else {
    drawPaletteArt(image, seed);
  }
  return savePng(image, path);
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  const char* kind = argv[1];
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  if (std::strcmp(kind, "rgba-streamed") == 0) return writeStreamed(width, height, argv[4]);
  if (std::strcmp(kind, "icon") == 0 || std::strcmp(kind, "palette-art") == 0) {
    const auto seed = static_cast<std::uint32_t>(argc == 6 ? std::atoi(argv[5]) : 0);
    return writeDrawing(kind, width, height, argv[4], seed);
  }
  const bool palette = std::strcmp(kind, "palette") == 0;
  const bool interlaced = std::strcmp(kind, "rgba-interlaced") == 0;
  const bool withAlpha = std::strcmp(kind, "rgba") == 0 || interlaced;
  gdImagePtr image = palette ? gdImageCreate(width, height) : gdImageCreateTrueColor(width, height);
  if (image == nullptr) return 1;
  if (palette) {
    for (int i = 0; i < 256; ++i) {
      gdImageColorAllocate(image, clamp255(i * 0.9 + 20), clamp255(255 - i * 0.7),
                           clamp255(i * 0.4 + 60));
    }
  }
  gdImageAlphaBlending(image, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (palette) {
        const double u = static_cast<double>(x) / width;
        const double v = static_cast<double>(y) / height;
        const double light =
            0.5 + 0.25 * std::sin(u * 9.0 + v * 3.0) + 0.25 * std::cos(v * 7.0 - u * 2.0);
        gdImageSetPixel(image, x, y,
                        clamp255(light * 230 + noise(static_cast<std::uint32_t>(x),
                                                     static_cast<std::uint32_t>(y), 0)));
        continue;
      }
      gdImageSetPixel(image, x, y, photoPixel(x, y, width, height, withAlpha));
    }
  }
  gdImageSaveAlpha(image, withAlpha);
  gdImageInterlace(image, interlaced);
  return savePng(image, argv[4]);
}
