#pragma once

#include <cstddef>
#include <memory>

#include "png/byte_sink.h"
#include "png/carry/carried_chunks.h"

namespace edgewick::png {

// Writes a PNG of `width` x `height` truecolor pixels whose rows arrive one at a time, in
// order: 8-bit RGBA, not interlaced, with the carried chunks between IHDR and the image data.
// Rows are filtered as libpng 1.6 filters them. An image of one band (256 KiB of filtered rows)
// is compressed with libpng's zlib settings into the very stream libgd's writer would give; a
// larger one is cut into bands of a fixed size, each compressed on its own with libdeflate on up
// to `workers` threads while the caller goes on making rows, and joined into one zlib stream,
// written in order to the sink as they are done; when the sink falls behind, rowDone() waits.
// The bytes written depend on the image (and on zlib's and libdeflate's versions) alone, never
// on the number of workers. How many workers run, and how many bands wait, is held within a
// memory budget whatever the image's width.
class PngWriter {
 public:
  PngWriter(std::size_t width, std::size_t height, ByteSink& sink, unsigned workers);
  // Whether an image this size is one band, compressed on the caller's thread whatever the
  // workers asked for; a small image's run need not look for CPUs.
  static bool isOneBand(std::size_t width, std::size_t height);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Writes the signature, the header and the `carried` chunks.
  bool start(const CarriedChunks& carried = CarriedChunks());
  // Where the next row's `width` pixels go.
  std::span<int> nextRow();
  // Takes the row written to nextRow(); false once anything failed.
  bool rowDone();
  // After the last row: the rest of the image data and IEND.
  bool finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace edgewick::png
