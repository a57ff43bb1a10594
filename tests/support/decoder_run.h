#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace edgewick::test {

// One decode of a PNG held in memory through the tool's decoder, row by row as a run drives
// it: how far it got, the rows it gave and what it printed on standard error.
struct DecoderRun {
  bool started = false;
  std::uint32_t rows = 0;
  bool finished = false;
  std::vector<int> pixels;
  std::string printed;
  bool ownImageData = false;  // the image data was read without libpng
  bool sameOutcome(const DecoderRun& other) const {
    return started == other.started && rows == other.rows && finished == other.finished &&
           pixels == other.pixels && printed == other.printed;
  }
};

// With `ownImageData`, the decoder reads the image data itself wherever it can, however small
// the image; without, libpng reads all of it. Images of more than `maxPixels` are not decoded
// past start().
DecoderRun runDecoder(std::span<const unsigned char> png, bool ownImageData,
                      std::uint64_t maxPixels = std::uint64_t{1} << 22);

}  // namespace edgewick::test
