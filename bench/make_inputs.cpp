// Writes photo-like benchmark inputs: smooth structure with mild noise and, for RGBA, alpha that
// varies across the image. Usage: edgewick_bench_inputs KIND WIDTH HEIGHT OUT.png
// KIND is rgba, rgb or palette.
#include <gd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A cheap per-pixel hash, so the noise is the same on every run.
int noise(std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
  std::uint32_t h = x * 374761393u + y * 668265263u + channel * 2147483647u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<int>((h ^ (h >> 16)) % 9) - 4;
}

int clamp255(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char* kind = argv[1];
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const bool palette = std::strcmp(kind, "palette") == 0;
  const bool withAlpha = std::strcmp(kind, "rgba") == 0;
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
      const double u = static_cast<double>(x) / width;
      const double v = static_cast<double>(y) / height;
      const double light =
          0.5 + 0.25 * std::sin(u * 9.0 + v * 3.0) + 0.25 * std::cos(v * 7.0 - u * 2.0);
      const auto ux = static_cast<std::uint32_t>(x);
      const auto uy = static_cast<std::uint32_t>(y);
      if (palette) {
        gdImageSetPixel(image, x, y, clamp255(light * 230 + noise(ux, uy, 0)));
        continue;
      }
      const int red = clamp255(light * 200 + 40 * u + noise(ux, uy, 0));
      const int green = clamp255(light * 150 + 60 * v + noise(ux, uy, 1));
      const int blue = clamp255(255 - light * 180 + noise(ux, uy, 2));
      const int alpha =
          withAlpha ? static_cast<int>(60 * (0.5 + 0.5 * std::sin(u * 5 + v * 4))) : 0;
      gdImageSetPixel(image, x, y, gdTrueColorAlpha(red, green, blue, alpha));
    }
  }
  FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) return 1;
  gdImageSaveAlpha(image, withAlpha);
  gdImagePng(image, out);
  gdImageDestroy(image);
  return std::fclose(out) == 0 ? 0 : 1;
}
