#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png/chunk.h"

namespace edgewick::png {

// A report libpng made: a warning, or the error it gave up with.
struct LibpngReport {
  bool fatal = false;
  std::string text;
};

// What the installed libpng says, with libgd's settings, as it reads an ancillary chunk of
// `type` longer than it takes (kLibpngChunkLimit): found by having a throwaway reader read a
// small PNG with such a chunk, so that the words are always the installed library's own. Its
// memory is bounded whatever the chunk: the probe's chunk is one byte over the limit, and every
// length over it is read alike.
std::vector<LibpngReport> libpngOnOversizedChunk(const ChunkType& type);

// The installed libpng's limit on what one chunk may take in memory, its inflated text among it
// (png_get_chunk_malloc_max of a reader with libgd's settings, which are libpng's defaults).
std::uint64_t libpngChunkMemoryLimit();

// The longest IDAT chunk the installed libpng reads without a word, for 8-bit image data of
// `pixelBytes` a pixel, not interlaced: its chunk memory limit or, where more, what its check on
// IDAT allows for data of that size with zlib's overhead on it.
std::uint64_t libpngImageDataChunkLimit(std::uint32_t width, std::uint32_t height,
                                        std::size_t pixelBytes);

}  // namespace edgewick::png
