// Draws examples/sample.png: a small landscape with a sun, hills, a translucent cloud and a hole
// that is fully transparent, so a frame's effect on colour and alpha is easy to see.
// Build with `cmake --build build --target edgewick_make_sample`, run with the output path.
#include <gd.h>

#include <cmath>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  constexpr int kWidth = 240;
  constexpr int kHeight = 160;
  gdImagePtr image = gdImageCreateTrueColor(kWidth, kHeight);
  gdImageAlphaBlending(image, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double hill = 110 + 18 * std::sin(x / 23.0) + 8 * std::sin(x / 7.0 + 1);
      int colour;
      if (y > hill) {
        colour = gdTrueColor(40 + y / 4, 120 + (x % 40) / 4, 50);
      } else {
        colour = gdTrueColor(90 + y / 2, 150 + y / 3, 235);
      }
      const double sun = std::hypot(x - 180.0, y - 40.0);
      if (sun < 22) colour = gdTrueColor(255, 210, 60);
      // A cloud at half opacity, and a hole that lets everything behind show through.
      if (std::hypot((x - 70.0) / 2.2, y - 45.0) < 14) colour = gdTrueColorAlpha(255, 255, 255, 64);
      if (std::hypot(x - 120.0, y - 125.0) < 16)
        colour = gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent);
      gdImageSetPixel(image, x, y, colour);
    }
  }
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  gdImageSaveAlpha(image, 1);
  gdImagePngEx(image, out, 9);
  gdImageDestroy(image);
  return std::fclose(out) == 0 ? 0 : 1;
}
