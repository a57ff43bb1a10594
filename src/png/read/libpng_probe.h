#pragma once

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

}  // namespace edgewick::png
