#pragma once

#include <optional>
#include <vector>

#include "png/chunk.h"

namespace edgewick::png {

// The smallest data of an ancillary chunk type that libpng takes without complaint, for the
// handlers that allocate a chunk's whole declared length before reading a byte of it (text,
// sPLT, eXIf, pCAL, sCAL); none for any other type.
std::optional<std::vector<unsigned char>> standInData(const ChunkType& type);

}  // namespace edgewick::png
