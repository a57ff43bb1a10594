// Arbitrary bytes through the whole frame job in memory: filter, decode, paint, encode with the
// checked writer, decode again. Whatever decodes keeps its size, carries the frame colour in the
// band and keeps the source's alpha inside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/chunk_filter.h"
#include "cli/file_handle.h"
#include "cli/png_input.h"
#include "cli/png_writer.h"
#include "frame/frame.h"

namespace {

void quiet(int, const char*, va_list) {}

// libgd allocates the declared size before it reads a single row; a harness that let any
// declared size through would only measure the allocator.
bool declaresHugeImage(const std::vector<unsigned char>& png) {
  if (png.size() < 24) return false;
  const auto be32 = [&png](std::size_t at) {
    return std::uint64_t{png[at]} << 24 | std::uint64_t{png[at + 1]} << 16 |
           std::uint64_t{png[at + 2]} << 8 | png[at + 3];
  };
  return be32(16) * be32(20) > (1u << 22);
}

struct BufferFree {
  void operator()(char* p) const noexcept { std::free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gdSetErrorMethod(quiet);  // libgd and libpng would report every rejected input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  edgewick::dropUnusedChunks(bytes);
  if (declaresHugeImage(bytes)) return 0;
  const edgewick::ImagePtr source = edgewick::decodePng(bytes);
  if (!source) return 0;

  const edgewick::FrameSettings settings{static_cast<int>(size * 31 % 256), 7, 200,
                                         static_cast<int>(size % 128),
                                         static_cast<int>(size % 7) - 2};
  const edgewick::ImagePtr framed = edgewick::paintFrame(source.get(), settings);
  if (!framed) return 0;

  char* buffer = nullptr;
  std::size_t length = 0;
  edgewick::FilePtr stream{open_memstream(&buffer, &length)};
  if (!stream) return 0;
  const bool written = edgewick::writePng(framed.get(), stream.get());
  const bool closed = edgewick::closeChecked(std::move(stream));
  const std::unique_ptr<char, BufferFree> encoded{buffer};
  if (!written || !closed) __builtin_trap();

  const edgewick::ImagePtr again =
      edgewick::decodePng({reinterpret_cast<const unsigned char*>(encoded.get()), length});
  if (!again || !gdImageTrueColor(again.get())) __builtin_trap();
  const int sx = gdImageSX(source.get());
  const int sy = gdImageSY(source.get());
  if (gdImageSX(again.get()) != sx || gdImageSY(again.get()) != sy) __builtin_trap();

  const std::int64_t w = settings.width;
  const int frame = gdTrueColorAlpha(settings.red, settings.green, settings.blue, settings.alpha);
  const int key = gdImageGetTransparent(source.get());
  for (int y = 0; y < sy; ++y) {
    for (int x = 0; x < sx; ++x) {
      const int out = gdImageGetPixel(again.get(), x, y);
      const bool interior = x > w && y > w && x < sx - w - 1 && y < sy - w - 1;
      if (!interior) {
        if (out != frame) __builtin_trap();
        continue;
      }
      const int in = gdImageGetPixel(source.get(), x, y);
      const int alpha =
          key != -1 && in == key ? gdAlphaTransparent : gdImageAlpha(source.get(), in);
      if (gdTrueColorGetAlpha(out) != alpha) __builtin_trap();
    }
  }
  return 0;
}
