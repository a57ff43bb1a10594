/*
 * Encodes an image as PNG into the caller's open stream and reports whether all of it was
 * accepted. libgd pushes its output through the callbacks, which write it and keep the last bytes;
 * these and a sticky failure flag decide the result, since the encoder returns none. The stream is
 * neither flushed nor closed here, so buffered data can still fail later.
 */
#include "png_writer.h"

#include <array>
#include <cstring>

namespace edgewick {
namespace {

// Every complete PNG ends with this empty IEND chunk; libgd's encoder bails out silently on an
// internal error, so a stream that does not end in it is incomplete.
constexpr std::array<unsigned char, 12> kPngTrailer = {0,   0,   0,    0,    'I',  'E',
                                                       'N', 'D', 0xAE, 0x42, 0x60, 0x82};

struct CheckedSink {
  gdIOCtx context;  // first, so a gdIOCtx* is also a CheckedSink*
  std::FILE* file = nullptr;
  bool failed = false;
  std::array<unsigned char, kPngTrailer.size()> tail{};
  std::size_t written = 0;

  static CheckedSink& of(gdIOCtxPtr context) { return *reinterpret_cast<CheckedSink*>(context); }

  // Keeps the newest 12 bytes however the output is split: a 4-byte chunk moves the last 8 to the
  // front and lands at index 8.
  void remember(const unsigned char* bytes, std::size_t count) {
    if (count >= tail.size()) {
      std::memcpy(tail.data(), bytes + count - tail.size(), tail.size());
    } else {
      std::memmove(tail.data(), tail.data() + count, tail.size() - count);
      std::memcpy(tail.data() + tail.size() - count, bytes, count);
    }
    written += count;
  }

  bool complete() const { return !failed && written >= kPngTrailer.size() && tail == kPngTrailer; }
};

int putBytes(gdIOCtxPtr context, const void* buffer, int count) {
  CheckedSink& sink = CheckedSink::of(context);
  // After a failed write nothing more is written, so no bytes can follow a gap.
  if (sink.failed || count <= 0) return 0;
  const auto size = static_cast<std::size_t>(count);
  if (std::fwrite(buffer, 1, size, sink.file) != size) {
    sink.failed = true;
    return 0;
  }
  sink.remember(static_cast<const unsigned char*>(buffer), size);
  return count;
}

void putByte(gdIOCtxPtr context, int byte) {
  const auto value = static_cast<unsigned char>(byte);
  putBytes(context, &value, 1);
}

int refuseSeek(gdIOCtxPtr, const int) { return 0; }
long refuseTell(gdIOCtxPtr) { return -1; }
// The context lives on writePng's stack, so there is nothing to free.
void keepOwned(gdIOCtxPtr) {}

}  // namespace

bool writePng(gdImagePtr image, std::FILE* file) {
  CheckedSink sink{};
  sink.context.putC = putByte;
  sink.context.putBuf = putBytes;
  sink.context.seek = refuseSeek;
  sink.context.tell = refuseTell;
  sink.context.gd_free = keepOwned;
  sink.file = file;
  // Without this flag libgd drops the alpha channel; it stays set on the caller's image.
  gdImageSaveAlpha(image, 1);
  gdImagePngCtxEx(image, &sink.context, -1);
  return sink.complete();
}

}  // namespace edgewick
