#include "png_input.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

namespace edgewick {
namespace {

// A read-only gdIOCtx over a source of bytes that only goes forward, which is all libgd's PNG
// reader needs. libgd's own memory reader takes an int size; this one takes any.
struct PullSource {
  gdIOCtx context;  // first, so a gdIOCtx* is also a PullSource*
  std::function<std::size_t(std::span<unsigned char>)> pull;
  std::size_t position = 0;

  static PullSource& of(gdIOCtxPtr context) { return *reinterpret_cast<PullSource*>(context); }
};

int readBytes(gdIOCtxPtr context, void* buffer, int wanted) {
  if (wanted <= 0) return 0;
  PullSource& source = PullSource::of(context);
  // No exception may cross libgd's and libpng's C frames; running out of memory while reading
  // is a short read, which libpng reports as a truncated file.
  try {
    const std::size_t got =
        source.pull({static_cast<unsigned char*>(buffer), static_cast<std::size_t>(wanted)});
    source.position += got;
    return static_cast<int>(got);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int readByte(gdIOCtxPtr context) {
  unsigned char byte = 0;
  return readBytes(context, &byte, 1) == 1 ? byte : EOF;
}

int refuseSeek(gdIOCtxPtr, const int) { return 0; }

long tellPosition(gdIOCtxPtr context) {
  const std::size_t position = PullSource::of(context).position;
  return position > LONG_MAX ? -1 : static_cast<long>(position);
}

void keepOwned(gdIOCtxPtr) {}

ImagePtr decodeFrom(std::function<std::size_t(std::span<unsigned char>)> pull) {
  PullSource source{};
  source.context.getC = readByte;
  source.context.getBuf = readBytes;
  source.context.seek = refuseSeek;
  source.context.tell = tellPosition;
  source.context.gd_free = keepOwned;
  source.pull = std::move(pull);
  return ImagePtr{gdImageCreateFromPngCtx(&source.context)};
}

}  // namespace

ImagePtr decodePng(png::PngReader& reader) {
  return decodeFrom([&reader](std::span<unsigned char> out) { return reader.read(out); });
}

ImagePtr decodePng(std::span<const unsigned char> bytes) {
  return decodeFrom([bytes](std::span<unsigned char> out) mutable {
    const std::size_t count = std::min(out.size(), bytes.size());
    // An empty span may have no storage at all, and memcpy must not see its null pointer.
    if (count == 0) return std::size_t{0};
    std::memcpy(out.data(), bytes.data(), count);
    bytes = bytes.subspan(count);
    return count;
  });
}

}  // namespace edgewick
