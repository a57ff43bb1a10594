#pragma once

#include <span>
#include <vector>

#include "png/carry/carried_chunks.h"
#include "png/chunk.h"

namespace edgewick::png {

// Where in the input a chunk stands, as far as the chunks' order rules go.
struct ChunkPosition {
  bool afterPalette = false;    // a PLTE came before it
  bool afterImageData = false;  // an IDAT came before it
};

// Decides which of the input's ancillary chunks the framed copy carries over, byte for byte:
// what says how to show the picture (cICP, iCCP, sRGB, gAMA, cHRM, mDCV, cLLI and the draft
// spellings mDCv and cLLi), its physical size and position (pHYs, sCAL, oFFs) and its
// description (tEXt, zTXt, iTXt, eXIf). Everything else describes the source's depth, colour
// type, palette, animation or time and would be wrong on the new file. A chunk is carried only
// when its CRC is right and its contents have the shape PNG gives them, so that the copy never
// says what a reader would reject.
class CarryPolicy {
 public:
  // Whether a chunk of this type can be carried at all, so that its bytes are worth keeping.
  static bool considers(const ChunkType& type);

  // Whether to carry this whole chunk (length, type, data and CRC). Of the chunks that may appear
  // once only the first is taken: the colour chunks only before PLTE and the image data, eXIf
  // wherever it stands (some writers put it after the image data), the rest only before the
  // image data. Text is taken wherever it stands.
  bool admits(std::span<const unsigned char> chunk, ChunkPosition position);

  // What is carried once the whole input has been read: an iCCP profile takes precedence over
  // sRGB, so a file never holds both.
  static void settle(CarriedChunks& carried);

 private:
  std::vector<ChunkType> seenOnce_;
};

// Whether an iCCP chunk's data is well formed (a valid keyword, compression method 0, a profile
// that declares at least a header and a tag count) and its profile describes RGB colour; a grey
// profile is invalid on an RGBA file. Inflates no more than the profile's header.
bool profileDescribesRgb(std::span<const unsigned char> iccpData);

}  // namespace edgewick::png
