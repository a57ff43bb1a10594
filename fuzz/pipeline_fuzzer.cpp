// Arbitrary bytes through the whole frame job in memory: read and decode, paint, encode, decode
// again. Whatever decodes keeps its size, carries the frame colour in the
// band and keeps the source's alpha inside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/file_handle.h"
#include "cli/png_input.h"
#include "frame/frame.h"
#include "png/encoder.h"
#include "png/png_reader.h"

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

class MemorySink final : public edgewick::png::ByteSink {
 public:
  bool write(std::span<const unsigned char> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::vector<unsigned char> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gdSetErrorMethod(quiet);  // libgd and libpng would report every rejected input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> input(data, data + size);
  if (declaresHugeImage(input)) return 0;
  input.push_back(0);  // fmemopen wants a buffer of at least one byte
  const edgewick::FilePtr stream{fmemopen(input.data(), size, "rb")};
  if (!stream) return 0;
  // Decoded as the tool decodes: pulled through the reader.
  edgewick::png::PngReader reader(stream.get());
  const edgewick::ImagePtr source = edgewick::decodePng(reader);
  if (!source) return 0;
  reader.finish();

  const edgewick::FrameSettings settings{static_cast<int>(size * 31 % 256), 7, 200,
                                         static_cast<int>(size % 128),
                                         static_cast<int>(size % 7) - 2};
  const edgewick::ImagePtr framed = edgewick::paintFrame(source.get(), settings);
  if (!framed) return 0;

  MemorySink sink;
  const edgewick::png::TrueColorRows rows{
      {framed->tpixels, static_cast<std::size_t>(gdImageSY(framed.get()))},
      static_cast<std::size_t>(gdImageSX(framed.get()))};
  // Two workers, so that a many-band image also runs the threaded path.
  if (!edgewick::png::encodePng(rows, reader.carried(), sink, 2)) __builtin_trap();

  const edgewick::ImagePtr again = edgewick::decodePng(sink.bytes_);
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
