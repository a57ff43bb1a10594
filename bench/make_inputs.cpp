// Writes photo-like benchmark inputs: smooth structure with mild noise and, for RGBA, alpha that
// varies across the image. Usage: edgewick_bench_inputs KIND WIDTH HEIGHT OUT.png
// KIND is rgba, rgb, palette or rgba-interlaced, written by libgd, or rgba-streamed, written row
// by row with edgewick's own encoder on every CPU: libgd would take many minutes, and gigabytes,
// for the largest images.
#include <gd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char* kind = argv[1];
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  if (std::strcmp(kind, "rgba-streamed") == 0) return writeStreamed(width, height, argv[4]);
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
  FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) return 1;
  gdImageSaveAlpha(image, withAlpha);
  gdImageInterlace(image, interlaced);
  gdImagePng(image, out);
  gdImageDestroy(image);
  return std::fclose(out) == 0 ? 0 : 1;
}
