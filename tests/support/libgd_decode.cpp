// Decodes a PNG with libgd alone and exits 0 when libgd gives an image, 1 when it does not, so
// that what libgd and libpng print on the way can be held against the tool's standard error.
#include <gd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) return 1;
  gdImagePtr image = gdImageCreateFromPng(file);
  std::fclose(file);
  if (image == nullptr) return 1;
  gdImageDestroy(image);
  return 0;
}
