#pragma once

#include <algorithm>
#include <cstddef>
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
  // The same end, the same words and the same rows. A decode that fails writes nothing, so
  // there the rows need only agree as far as both got: reading ahead, the tool may find a broken
  // CRC a row later than libpng, at the end of the data rather than in its last row.
  bool sameOutcome(const DecoderRun& other) const {
    if (started != other.started || finished != other.finished || printed != other.printed) {
      return false;
    }
    if (finished) return rows == other.rows && pixels == other.pixels;
    const std::size_t common = std::min(pixels.size(), other.pixels.size());
    return std::equal(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(common),
                      other.pixels.begin());
  }
};

// Who reads the image data: libpng alone; the decoder itself wherever it can, however small the
// image; or the decoder, inflating it ahead on a thread of its own.
enum class ImageDataBy { kLibpng, kDecoder, kDecoderAhead };

// Images of more than `maxPixels` are not decoded past start().
DecoderRun runDecoder(std::span<const unsigned char> png, ImageDataBy by,
                      std::uint64_t maxPixels = std::uint64_t{1} << 22);

}  // namespace edgewick::test
