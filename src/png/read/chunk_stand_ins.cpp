/*
 * Matches the type against a fixed list and returns minimal chunk data, without length, type or
 * CRC; zTXt alone goes through a helper, as its text must be compressed.
 */
#include "png/read/chunk_stand_ins.h"

#include <array>

#include "png/carry/compressed_text.h"

namespace edgewick::png {

std::optional<std::vector<unsigned char>> standInData(const ChunkType& type) {
  if (type == chunkType("tEXt")) return std::vector<unsigned char>{'k', 0};
  if (type == chunkType("zTXt")) {
    static constexpr std::array<unsigned char, 3> kFields = {'k', 0, 0};  // keyword, NUL, method
    return soundTextStandIn(kFields, kFields.size());
  }
  if (type == chunkType("iTXt")) return std::vector<unsigned char>{'k', 0, 0, 0, 0, 0};
  // Depth 8 makes an entry six bytes, so exactly one follows.
  if (type == chunkType("sPLT")) return std::vector<unsigned char>{'p', 0, 8, 0, 0, 0, 0, 0, 0};
  if (type == chunkType("eXIf")) return std::vector<unsigned char>{'M', 'M', 0, '*', 0, 0, 0, 8};
  if (type == chunkType("pCAL")) {
    // X0 = 0, X1 = 1, equation type 0 and two parameters, the last without a NUL.
    return std::vector<unsigned char>{'p', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 'u', 0, '0', 0, '1'};
  }
  if (type == chunkType("sCAL")) return std::vector<unsigned char>{1, '1', 0, '1'};
  return std::nullopt;
}

}  // namespace edgewick::png
