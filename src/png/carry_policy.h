#pragma once

#include <span>
#include <vector>

#include "chunk.h"

namespace edgewick::png {

// Decides which of the input's ancillary chunks the framed copy carries over, byte for byte:
// what says how to show the picture (cICP, iCCP, sRGB, gAMA, cHRM, mDCv, cLLi), its physical
// size (pHYs) and its description (tEXt, zTXt, iTXt, eXIf). Everything else describes the
// source's depth, colour type, palette, animation or time and would be wrong on the new file.
class CarryPolicy {
 public:
  // Whether a chunk of this type can be carried at all, so that its bytes are worth keeping.
  static bool considers(const ChunkType& type);

  // Whether to carry this whole chunk (length, type, data and CRC): its CRC must be right, and of
  // the chunks that may appear once only the first is taken, and only before the image data.
  bool admits(std::span<const unsigned char> chunk, bool afterImageData);

 private:
  std::vector<ChunkType> seenOnce_;
};

// Whether an iCCP chunk's profile describes RGB colour; a grey profile is invalid on an RGBA
// file. Inflates no more than the profile's header.
bool profileDescribesRgb(std::span<const unsigned char> iccpData);

}  // namespace edgewick::png
