// Arbitrary bytes through the whole frame job in memory, held against libgd: read, decode row by
// row, paint, encode, and decode the result with libgd again. The input must decode exactly when
// libgd decodes it; the result keeps its size, carries the frame colour in the band and, inside
// it, libgd's own decode of the input, colour and alpha.
#include <gd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frame/frame.h"
#include "png/carry/carry_check.h"
#include "png/read/byte_source.h"
#include "png/read/png_reader.h"
#include "png/read/stream_decoder.h"
#include "png/write/encoder.h"

namespace {

void quiet(int, const char*, va_list) {}

struct ImageDeleter {
  void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

// libgd allocates the declared size before it reads a single row; a harness that let any
// declared size through would only measure the allocator.
bool declaresHugeImage(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return false;
  const auto be32 = [data](std::size_t at) {
    return std::uint64_t{data[at]} << 24 | std::uint64_t{data[at + 1]} << 16 |
           std::uint64_t{data[at + 2]} << 8 | data[at + 3];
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

// The tool's run, in memory, on two workers so that a many-band image runs the threaded path.
bool frame(std::span<const unsigned char> input, const edgewick::FrameSettings& settings,
           MemorySink& sink) {
  edgewick::png::MemorySource source(input);
  edgewick::png::PngReader scan(source, edgewick::png::PngReader::Mode::kScan);
  scan.finish();
  edgewick::png::CarriedChunks carried = scan.takeCarried();
  edgewick::png::keepWhatLibpngAccepts(carried);
  source.rewind();
  edgewick::png::PngReader reader(source, edgewick::png::PngReader::Mode::kDecode);
  edgewick::png::StreamDecoder decoder(reader, true);
  if (!decoder.start()) return false;
  const edgewick::FramePainter painter(static_cast<int>(decoder.width()),
                                       static_cast<int>(decoder.height()), settings);
  edgewick::png::PngWriter writer(decoder.width(), decoder.height(), sink, 2);
  if (!writer.start(carried)) __builtin_trap();
  for (std::uint32_t y = 0; y < decoder.height(); ++y) {
    const std::span<int> row = writer.nextRow();
    if (!decoder.readRow(row)) return false;
    painter.paintRow(static_cast<int>(y), row);
    if (!writer.rowDone()) __builtin_trap();
  }
  if (!decoder.finish()) return false;
  if (!writer.finish()) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gdSetErrorMethod(quiet);  // libgd and libpng would report every rejected input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (declaresHugeImage(data, size) || size > 1u << 24) return 0;
  const Image source{
      gdImageCreateFromPngPtr(static_cast<int>(size), const_cast<std::uint8_t*>(data))};
  const edgewick::FrameSettings settings{static_cast<int>(size * 31 % 256), 7, 200,
                                         static_cast<int>(size % 128),
                                         static_cast<int>(size % 7) - 2};
  MemorySink sink;
  const bool framed = frame({data, size}, settings, sink);
  if (framed != (source != nullptr)) __builtin_trap();
  if (!framed) return 0;

  const Image again{
      gdImageCreateFromPngPtr(static_cast<int>(sink.bytes_.size()), sink.bytes_.data())};
  if (!again || !gdImageTrueColor(again.get())) __builtin_trap();
  const int sx = gdImageSX(source.get());
  const int sy = gdImageSY(source.get());
  if (gdImageSX(again.get()) != sx || gdImageSY(again.get()) != sy) __builtin_trap();

  const std::int64_t w = settings.width;
  const int frameColour =
      gdTrueColorAlpha(settings.red, settings.green, settings.blue, settings.alpha);
  // A colour key is compared at full depth, where libgd compares 8 bits: its alpha may differ.
  const bool keyed = gdImageGetTransparent(source.get()) != -1;
  for (int y = 0; y < sy; ++y) {
    for (int x = 0; x < sx; ++x) {
      const int out = gdImageGetPixel(again.get(), x, y);
      const bool interior = x > w && y > w && x < sx - w - 1 && y < sy - w - 1;
      if (!interior) {
        if (out != frameColour) __builtin_trap();
        continue;
      }
      const int in = gdImageGetPixel(source.get(), x, y);
      if (gdTrueColorGetRed(out) != gdImageRed(source.get(), in) ||
          gdTrueColorGetGreen(out) != gdImageGreen(source.get(), in) ||
          gdTrueColorGetBlue(out) != gdImageBlue(source.get(), in)) {
        __builtin_trap();
      }
      if (!keyed && gdTrueColorGetAlpha(out) != gdImageAlpha(source.get(), in)) __builtin_trap();
    }
  }
  return 0;
}
