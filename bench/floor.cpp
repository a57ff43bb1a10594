// The fastest honest way to produce edgewick's output with libgd: decode, make the image
// truecolor, paint the band with libgd's own rectangle fill, encode. No pass of edgewick's own,
// no chunk filter, no checked writer, no temporary file. Linked like edgewick, it is the floor
// edgewick is measured against. Same arguments as edgewick's frame job.
#include <gd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  int red = 0, green = 0, blue = 0, alpha = 0, width = 0;
  std::sscanf(argv[3], "%d,%d,%d,%d", &red, &green, &blue, &alpha);
  std::sscanf(argv[4], "%d", &width);

  FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) return 1;
  gdImagePtr image = gdImageCreateFromPng(in);
  std::fclose(in);
  if (image == nullptr) return 1;
  if (!gdImageTrueColor(image)) gdImagePaletteToTrueColor(image);
  gdImageAlphaBlending(image, 0);

  const int colour = gdTrueColorAlpha(red, green, blue, alpha);
  const int sx = gdImageSX(image);
  const int sy = gdImageSY(image);
  if (width >= 0) {
    gdImageFilledRectangle(image, 0, 0, sx - 1, width, colour);
    gdImageFilledRectangle(image, 0, sy - 1 - width, sx - 1, sy - 1, colour);
    gdImageFilledRectangle(image, 0, 0, width, sy - 1, colour);
    gdImageFilledRectangle(image, sx - 1 - width, 0, sx - 1, sy - 1, colour);
  }

  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  gdImageSaveAlpha(image, 1);
  gdImagePng(image, out);
  gdImageDestroy(image);
  return std::fclose(out) == 0 ? 0 : 1;
}
