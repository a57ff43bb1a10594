#include "chunk_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace edgewick {
namespace {

constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kChunkOverhead = 12;  // length, type and CRC
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

std::uint32_t bigEndian32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isNamed(const unsigned char* type, const char* name) {
  return std::memcmp(type, name, 4) == 0;
}

// libpng rejects a chunk whose name is not four letters, so such a chunk is kept for it to see.
bool isUnused(const unsigned char* type) {
  const bool ancillary = type[0] >= 'a' && type[0] <= 'z';
  return ancillary && std::all_of(type, type + 4, isLetter) && !isNamed(type, "tRNS");
}

bool startsWithHeader(const std::vector<unsigned char>& png) {
  return png.size() >= sizeof kSignature + 8 &&
         std::equal(std::begin(kSignature), std::end(kSignature), png.begin()) &&
         isNamed(png.data() + sizeof kSignature + 4, "IHDR");
}

}  // namespace

void dropUnusedChunks(std::vector<unsigned char>& png) {
  if (!startsWithHeader(png)) return;
  // Kept chunks are moved down over dropped ones, so no second copy of the file is made.
  std::size_t read = sizeof kSignature;
  std::size_t write = read;
  while (png.size() - read >= kChunkOverhead) {
    const std::uint32_t length = bigEndian32(png.data() + read);
    if (length > kMaxChunkLength || length > png.size() - read - kChunkOverhead) break;
    const std::size_t size = kChunkOverhead + length;
    const unsigned char* type = png.data() + read + 4;
    const bool end = isNamed(type, "IEND");
    if (!isUnused(type)) {
      std::memmove(png.data() + write, png.data() + read, size);
      write += size;
    }
    read += size;
    if (end) break;
  }
  const std::size_t rest = png.size() - read;
  std::memmove(png.data() + write, png.data() + read, rest);
  png.resize(write + rest);
}

}  // namespace edgewick
