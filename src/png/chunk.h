#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace edgewick::png {

inline constexpr std::array<unsigned char, 8> kSignature = {0x89, 'P',  'N',  'G',
                                                            '\r', '\n', 0x1A, '\n'};
inline constexpr std::size_t kChunkHeaderSize = 8;  // length and type
inline constexpr std::size_t kCrcSize = 4;
// Lengths above this are invalid, and libpng rejects them.
inline constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

using ChunkType = std::array<unsigned char, 4>;

constexpr ChunkType chunkType(std::string_view name) {
  return {static_cast<unsigned char>(name[0]), static_cast<unsigned char>(name[1]),
          static_cast<unsigned char>(name[2]), static_cast<unsigned char>(name[3])};
}

inline std::uint32_t bigEndian32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

inline void putBigEndian32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

// Ancillary chunks start with a lower-case letter; decoders may skip them.
// A chunk type as one number, for walks of many small chunks that compare each type a few times.
constexpr std::uint32_t typeCode(const ChunkType& type) {
  return std::uint32_t{type[0]} << 24 | std::uint32_t{type[1]} << 16 | std::uint32_t{type[2]} << 8 |
         std::uint32_t{type[3]};
}
constexpr std::uint32_t typeCode(std::string_view name) { return typeCode(chunkType(name)); }

inline bool isAncillary(const ChunkType& type) { return type[0] >= 'a' && type[0] <= 'z'; }

// A valid name is four ASCII letters.
bool hasValidName(const ChunkType& type);

// The CRC-32 a chunk stores: over its type and data.
std::uint32_t chunkCrc(const ChunkType& type, std::span<const unsigned char> data);

// `crc`, a CRC-32 as zlib's crc32() gives it, carried on over `data`.
std::uint32_t crcAfter(std::uint32_t crc, std::span<const unsigned char> data);

// Whether a whole chunk (length, type, data and CRC) stores the CRC of its type and data.
bool hasRightCrc(std::span<const unsigned char> whole);

// One chunk within a run of whole chunks (length, type, data and CRC each).
struct ChunkView {
  ChunkType type;
  std::span<const unsigned char> data;
  std::span<const unsigned char> whole;
};

// The chunks of a run of whole, well-formed chunks, such as the ones set aside to carry over.
std::vector<ChunkView> chunksIn(std::span<const unsigned char> chunks);

// Appends a whole chunk with this type and data to `out`.
void appendChunk(std::vector<unsigned char>& out, const ChunkType& type,
                 std::span<const unsigned char> data);

}  // namespace edgewick::png
