#include "chunk.h"

#include <zlib.h>

#include <algorithm>

namespace edgewick::png {

bool hasValidName(const ChunkType& type) {
  return std::all_of(type.begin(), type.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

std::uint32_t chunkCrc(const ChunkType& type, std::span<const unsigned char> data) {
  uLong crc = ::crc32(0, type.data(), static_cast<uInt>(type.size()));
  // zlib takes at most 4 GiB at a time through crc32; chunks are below 2 GiB.
  if (!data.empty()) crc = ::crc32_z(crc, data.data(), data.size());
  return static_cast<std::uint32_t>(crc);
}

}  // namespace edgewick::png
