// A PNG through the tool's decoder twice, reading the image data itself and leaving it all to
// libpng: the two must give the same rows, end the same way and print the same words. The first
// byte chooses; where its low bit is set, every chunk's CRC is made right first, so that damage
// inside the image data reaches the inflater and the unfilter instead of stopping at the CRC, and
// where its second bit is, the image data is inflated ahead on a thread of its own.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/decoder_run.h"

namespace {

std::uint32_t bigEndian(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         at[3];
}

void mendCrcs(std::vector<unsigned char>& png) {
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = bigEndian(png.data() + at);
    if (length > png.size() - at - 12) break;
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, static_cast<uInt>(length) + 4));
    for (int i = 0; i < 4; ++i) {
      png[at + 8 + length + static_cast<std::size_t>(i)] =
          static_cast<unsigned char>(crc >> (24 - 8 * i));
    }
    at += std::size_t{length} + 12;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> png(data + 1, data + size);
  if ((data[0] & 1) != 0) mendCrcs(png);
  constexpr std::uint64_t kPixels = std::uint64_t{1} << 16;
  using edgewick::test::ImageDataBy;
  // The first byte's second bit: inflated on a thread of its own, ahead of the rows.
  const ImageDataBy by = (data[0] & 2) != 0 ? ImageDataBy::kDecoderAhead : ImageDataBy::kDecoder;
  const edgewick::test::DecoderRun own = edgewick::test::runDecoder(png, by, kPixels);
  const edgewick::test::DecoderRun libpng =
      edgewick::test::runDecoder(png, ImageDataBy::kLibpng, kPixels);
  if (!own.sameOutcome(libpng)) __builtin_trap();
  return 0;
}
