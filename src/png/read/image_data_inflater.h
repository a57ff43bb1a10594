#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "png/read/byte_source.h"
#include "png/read/read_ahead.h"

struct inflate_state;

namespace edgewick::deflate {
class Walker;
}  // namespace edgewick::deflate

namespace edgewick::png {

class DeflateCheckAside;

// Inflates a PNG's image data with ISA-L, straight from its source, IDAT chunk by IDAT chunk,
// for the common case: one zlib stream with a 32 KiB window, in IDAT chunks one after another
// whose CRCs are sound. It reads at offsets of its own, so that a reader on the same source is
// where it was. Anything else it finds irregular, and says so rather than guess what libpng
// would make of it: a chunk's CRC, the stream's header or Adler-32, an inflate error, too little
// data, data after the stream's end, in its chunk or in an IDAT after it, and anything zlib
// would refuse of the deflate data itself (see deflate::Walker).
class ImageDataInflater {
 public:
  // For the chunk whose data begins at `dataAt` in `source`, IDAT chunks longer than
  // `longestChunk` being irregular; null where ISA-L is not built in, or the chunk there is not
  // IDAT or not the start of a stream it takes.
  static std::unique_ptr<ImageDataInflater> create(const ByteSource& source, std::uint64_t dataAt,
                                                   std::uint64_t longestChunk);
  ~ImageDataInflater();
  ImageDataInflater(const ImageDataInflater&) = delete;
  ImageDataInflater& operator=(const ImageDataInflater&) = delete;

  // Fills all of `out` with the next inflated bytes; false where the data is irregular before
  // it is full.
  bool fill(std::span<unsigned char> out);

  // Once all the rows are out: whether the stream ends exactly there, soundly, and any IDAT after
  // it is empty and sound.
  bool endsSoundly();

  // Walks the deflate check on a thread of its own from here on, where one can start: for a run
  // with CPUs to spare. Before the first fill only.
  void checkAside();

 private:
  ImageDataInflater(const ByteSource& source, std::uint64_t chunkAt, std::uint32_t length,
                    std::uint64_t longestChunk);
  bool refill();
  bool nextChunk();
  std::optional<std::size_t> step(std::span<unsigned char> out);

  std::uint64_t longestChunk_;
  std::unique_ptr<inflate_state> state_;
  std::unique_ptr<deflate::Walker>
      check_;  // zlib's rules, which ISA-L's own checks fall short of
  std::unique_ptr<DeflateCheckAside> aside_;  // the same, on a thread of its own
  std::vector<unsigned char> input_;
  ReadAhead ahead_;  // the chunks, CRCs and data that follow, so that tiny IDATs cost no read each
  unsigned headerLeft_ = 2;      // of the zlib header, not yet passed to the check
  std::uint64_t at_ = 0;         // in the source, of the next byte to read
  std::uint32_t chunkLeft_ = 0;  // of the current IDAT's data, unread
  std::uint32_t crc_ = 0;        // of the current IDAT so far
  bool imageDataOver_ = false;   // the chunk after the last IDAT has been read
  bool irregular_ = false;
  bool finished_ = false;  // the stream's end and checksum have been read
};

}  // namespace edgewick::png
