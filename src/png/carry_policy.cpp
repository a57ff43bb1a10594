/*
 * Picks out the chunks of an input PNG that may be copied. considers() tests the type alone, while
 * admits() takes a whole chunk and checks its CRC, position and repetition, and for iCCP has
 * profileDescribesRgb() inflate the start of the profile. admits() needs the chunks in file order,
 * because seenOnce_ remembers each once-only type it accepted and shuts out later ones. One
 * CarryPolicy therefore serves one file.
 */
#include "carry_policy.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace edgewick::png {
namespace {

constexpr std::array kOncePerFile = {chunkType("cICP"), chunkType("iCCP"), chunkType("sRGB"),
                                     chunkType("gAMA"), chunkType("cHRM"), chunkType("mDCv"),
                                     chunkType("cLLi"), chunkType("pHYs"), chunkType("eXIf")};
constexpr std::array kText = {chunkType("tEXt"), chunkType("zTXt"), chunkType("iTXt")};

template <std::size_t N>
bool isOneOf(const ChunkType& type, const std::array<ChunkType, N>& types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// An ICC profile's header names its colour space in bytes 16 to 19.
constexpr std::size_t kColourSpaceAt = 16;
constexpr std::size_t kProfileHeaderSize = 128;

}  // namespace

bool CarryPolicy::considers(const ChunkType& type) {
  return isOneOf(type, kOncePerFile) || isOneOf(type, kText);
}

bool CarryPolicy::admits(std::span<const unsigned char> chunk, bool afterImageData) {
  // Taken from the span, not from the chunk's own length field: the span must be exactly one chunk
  // of at least 12 bytes, or the subtraction wraps around.
  const std::size_t length = chunk.size() - kChunkHeaderSize - kCrcSize;
  ChunkType type;
  std::copy_n(chunk.begin() + 4, 4, type.begin());
  const std::span<const unsigned char> data = chunk.subspan(kChunkHeaderSize, length);
  if (chunkCrc(type, data) != bigEndian32(chunk.data() + kChunkHeaderSize + length)) return false;
  // Text chunks may repeat and may follow the image data, so they skip the tests below.
  if (isOneOf(type, kText)) return true;
  if (!isOneOf(type, kOncePerFile) || afterImageData) return false;
  if (std::find(seenOnce_.begin(), seenOnce_.end(), type) != seenOnce_.end()) return false;
  if (type == chunkType("iCCP") && !profileDescribesRgb(data)) return false;
  // Recorded only after every test has passed, so that a damaged or non-RGB iCCP does not shut out
  // a good one after it.
  seenOnce_.push_back(type);
  return true;
}

bool profileDescribesRgb(std::span<const unsigned char> iccpData) {
  // A keyword of 1 to 79 bytes and its NUL, the compression method (0: zlib), the profile.
  const auto nul = std::find(iccpData.begin(), iccpData.end(), 0);
  // Without a NUL this equals the size of the data, and the size test below then fails.
  const auto keywordLength = static_cast<std::size_t>(nul - iccpData.begin());
  if (keywordLength < 1 || keywordLength > 79 || iccpData.size() < keywordLength + 2 ||
      iccpData[keywordLength + 1] != 0) {
    return false;
  }
  const std::span<const unsigned char> compressed = iccpData.subspan(keywordLength + 2);

  std::array<unsigned char, kProfileHeaderSize> header{};
  z_stream stream{};
  if (::inflateInit(&stream) != Z_OK) return false;
  // zlib's interface is not const-correct; it only reads next_in.
  stream.next_in = const_cast<unsigned char*>(compressed.data());
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT32_MAX));
  stream.next_out = header.data();
  stream.avail_out = static_cast<uInt>(header.size());
  int status = Z_OK;
  while (status == Z_OK && stream.avail_out > 0) status = ::inflate(&stream, Z_SYNC_FLUSH);
  const std::size_t produced = header.size() - stream.avail_out;
  ::inflateEnd(&stream);
  // Z_BUF_ERROR means the input ran out before the header was full. What came out still counts if
  // it reaches the end of the colour space field, 20 bytes in.
  const bool readable = status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR;
  return readable && produced >= kColourSpaceAt + 4 &&
         std::memcmp(header.data() + kColourSpaceAt, "RGB ", 4) == 0;
}

}  // namespace edgewick::png
