#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "png/chunk.h"
#include "png/read/byte_source.h"

namespace edgewick::png {

// A report libpng made: a warning, or the error it gave up with.
struct LibpngReport {
  bool fatal = false;
  std::string text;
};

// An ancillary chunk longer than libpng takes (kLibpngChunkLimit), as the file has it.
struct OversizedChunk {
  ChunkType type{};
  std::uint32_t length = 0;
  std::optional<std::uint64_t> dataAt;  // in the source; none where it cannot be read at an offset
  bool afterImageData = false;
};

// What the installed libpng says, with libgd's settings, as it reads `chunk`: found by having a
// throwaway reader read a small PNG with the chunk itself in it, its header, its data and its
// CRC as far as `source` has them, before or after the image data as the file has it, so that
// the words are always the installed library's own about this very chunk. Where libpng would
// hold more of it than kProbeMemory, the probe ends there (see probeMalloc): exact for a chunk
// the file ends inside, short of what libpng says of the data of a whole chunk that long. Where
// the source cannot be read at an offset, the data reads as zeros.
inline constexpr std::size_t kProbeMemory = std::size_t{16} << 20;
std::vector<LibpngReport> libpngOnOversizedChunk(const OversizedChunk& chunk,
                                                 const ByteSource& source);

// The installed libpng's limit on what one chunk may take in memory, its inflated text among it
// (png_get_chunk_malloc_max of a reader with libgd's settings, which are libpng's defaults).
std::uint64_t libpngChunkMemoryLimit();

// The longest IDAT chunk the installed libpng reads without a word, for 8-bit image data of
// `pixelBytes` a pixel, not interlaced: its chunk memory limit or, where more, what its check on
// IDAT allows for data of that size with zlib's overhead on it.
std::uint64_t libpngImageDataChunkLimit(std::uint32_t width, std::uint32_t height,
                                        std::size_t pixelBytes);

}  // namespace edgewick::png
