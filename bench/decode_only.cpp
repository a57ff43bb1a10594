// Decodes a PNG and throws its rows away, to time the decoding side of a run alone.
// Usage: edgewick_decode_only libpng|edgewick IN.png
// libpng: libpng's own row read, inflating and unfiltering and nothing else. edgewick: the
// tool's decoder, as a run drives it, to libgd's pixels.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "png/read/byte_source.h"
#include "png/read/png_reader.h"
#include "png/read/stream_decoder.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

int libpngRows(std::FILE* file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return 1;
  }
  // Volatile, and no destructor: libpng's error handler jumps back over this frame.
  png_bytep volatile row = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  const png_uint_32 height = png_get_image_height(png, info);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  }
  png_read_end(png, nullptr);
  png_free(png, row);
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

int edgewickRows(std::FILE* file) {
  edgewick::png::FileSource source(file);
  edgewick::png::PngReader reader(source, edgewick::png::PngReader::Mode::kDecode);
  edgewick::png::StreamDecoder decoder(reader);
  if (!decoder.start()) return 1;
  std::vector<int> row(decoder.width());
  for (std::uint32_t y = 0; y < decoder.height(); ++y) {
    if (!decoder.readRow(row)) return 1;
  }
  return decoder.finish() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(argv[2], "rb"));
  if (!file) return 1;
  if (std::strcmp(argv[1], "libpng") == 0) return libpngRows(file.get());
  if (std::strcmp(argv[1], "edgewick") == 0) return edgewickRows(file.get());
  return 2;
}
