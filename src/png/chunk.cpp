/*
 * Reads and writes PNG chunks as runs of bytes: a big-endian length, the type, the data, then a
 * CRC. Reading cuts views out of the caller's buffer without copying, and writing appends to the
 * caller's vector. Checking and writing share one CRC routine, which can be carried on from part
 * to part, so type and data need not lie together.
 */
#include "png/chunk.h"

#include <libdeflate.h>

#include <algorithm>

namespace edgewick::png {

bool hasValidName(const ChunkType& type) {
  return std::all_of(type.begin(), type.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

std::uint32_t chunkCrc(const ChunkType& type, std::span<const unsigned char> data) {
  return crcAfter(crcAfter(0, type), data);
}

std::uint32_t crcAfter(std::uint32_t crc, std::span<const unsigned char> data) {
  // libdeflate's carry-less multiplication is three times zlib's speed here, which counts on the
  // decoding thread: it checks every IDAT it reads and every one it writes.
  return data.empty() ? crc : libdeflate_crc32(crc, data.data(), data.size());
}

bool hasRightCrc(std::span<const unsigned char> whole) {
  if (whole.size() < kChunkHeaderSize + kCrcSize) return false;
  const std::span<const unsigned char> covered = whole.subspan(4, whole.size() - 4 - kCrcSize);
  return crcAfter(0, covered) == bigEndian32(whole.data() + whole.size() - kCrcSize);
}

std::vector<ChunkView> chunksIn(std::span<const unsigned char> chunks) {
  std::vector<ChunkView> views;
  while (chunks.size() >= kChunkHeaderSize + kCrcSize) {
    const std::size_t length = bigEndian32(chunks.data());
    // The loop's condition keeps this subtraction from wrapping, and a huge length cannot overflow
    // it as a sum could. A chunk cut short ends the walk, keeping those found before it.
    if (length > chunks.size() - kChunkHeaderSize - kCrcSize) break;
    ChunkView view;
    std::copy_n(chunks.begin() + 4, 4, view.type.begin());
    view.data = chunks.subspan(kChunkHeaderSize, length);
    view.whole = chunks.first(kChunkHeaderSize + length + kCrcSize);
    views.push_back(view);
    chunks = chunks.subspan(view.whole.size());
  }
  return views;
}

void appendChunk(std::vector<unsigned char>& out, const ChunkType& type,
                 std::span<const unsigned char> data) {
  // An offset rather than a pointer, since the resize may move the buffer; for the same reason
  // `data` must not point into `out`.
  const std::size_t at = out.size();
  out.resize(at + kChunkHeaderSize + data.size() + kCrcSize);
  putBigEndian32(out.data() + at, static_cast<std::uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 4));
  std::copy(data.begin(), data.end(),
            out.begin() + static_cast<std::ptrdiff_t>(at + kChunkHeaderSize));
  putBigEndian32(out.data() + at + kChunkHeaderSize + data.size(), chunkCrc(type, data));
}

}  // namespace edgewick::png
