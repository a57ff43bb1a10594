#include "png_input.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "file_handle.h"

namespace edgewick {
namespace {

// A read-only gdIOCtx over memory. libgd's own memory reader takes an int size; this one takes
// any size. libgd's PNG reader only reads forward, but the rest is supplied for completeness.
struct MemorySource {
  gdIOCtx context;  // first, so a gdIOCtx* is also a MemorySource*
  std::span<const unsigned char> bytes;
  std::size_t position = 0;

  static MemorySource& of(gdIOCtxPtr context) { return *reinterpret_cast<MemorySource*>(context); }
};

int readBytes(gdIOCtxPtr context, void* buffer, int wanted) {
  MemorySource& source = MemorySource::of(context);
  if (wanted <= 0) return 0;
  const std::size_t count =
      std::min(static_cast<std::size_t>(wanted), source.bytes.size() - source.position);
  // An empty span may have no storage at all, and memcpy must not see its null pointer.
  if (count == 0) return 0;
  std::memcpy(buffer, source.bytes.data() + source.position, count);
  source.position += count;
  return static_cast<int>(count);
}

int readByte(gdIOCtxPtr context) {
  unsigned char byte = 0;
  return readBytes(context, &byte, 1) == 1 ? byte : EOF;
}

int seekTo(gdIOCtxPtr context, const int offset) {
  MemorySource& source = MemorySource::of(context);
  if (offset < 0 || static_cast<std::size_t>(offset) > source.bytes.size()) return 0;
  source.position = static_cast<std::size_t>(offset);
  return 1;
}

long tellPosition(gdIOCtxPtr context) {
  const std::size_t position = MemorySource::of(context).position;
  return position > LONG_MAX ? -1 : static_cast<long>(position);
}

void keepOwned(gdIOCtxPtr) {}

}  // namespace

std::optional<png::PngInput> readPngFile(const char* path) {
  FilePtr file{std::fopen(path, "rb")};
  if (!file) return std::nullopt;
  return png::readPng(file.get());
}

ImagePtr decodePng(std::span<const unsigned char> bytes) {
  MemorySource source{};
  source.context.getC = readByte;
  source.context.getBuf = readBytes;
  source.context.seek = seekTo;
  source.context.tell = tellPosition;
  source.context.gd_free = keepOwned;
  source.bytes = bytes;
  return ImagePtr{gdImageCreateFromPngCtx(&source.context)};
}

}  // namespace edgewick
