#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "png/write/byte_buffer.h"

struct libdeflate_compressor;

namespace edgewick::png {

// The libdeflate compressor one thread keeps from band to band, made at its first band and made
// again, at the other level, only when a band asks for that one: a thread holds one at a time,
// which is what the encoder's memory budget counts. Owned by whoever runs the thread (the worker
// pool), never by the thread itself: a thread's own storage is freed through a destructor the C
// library must allocate to register, and can only abort on when that fails.
class BandCompressors {
 public:
  BandCompressors() = default;
  ~BandCompressors();
  BandCompressors(const BandCompressors&) = delete;
  BandCompressors& operator=(const BandCompressors&) = delete;

  // Null when the compressor cannot be made.
  libdeflate_compressor* get(bool harder);

 private:
  libdeflate_compressor* compressor_ = nullptr;
  bool harder_ = false;  // the level compressor_ was made for
};

// Compresses one band of an image's data with libdeflate, appending to `out` a raw deflate stream
// that the next band's can follow on: its last block's final bit cleared and an empty stored
// block after it, so that it ends on a byte boundary, unless it is the image's last band. Bands
// compressed apart and put one after another so make one deflate stream, whatever the thread
// each was compressed on. A band nearly all zeros once filtered, as a screenshot's are, is
// compressed `harder`: its repeats are long, and a longer search finds longer ones at little
// cost. Any other band on which libdeflate's matches gain little over its bytes' own frequencies
// is also sized as literals alone, and coded so where that is smaller. False when libdeflate or
// memory fails.
bool deflateBand(std::span<const unsigned char> data, bool harder, bool lastBand, ByteBuffer& out,
                 BandCompressors& compressors);

// What compressing a band takes besides its data and its compressed output: the thread's
// libdeflate compressor, 653 KiB, kept from band to band. Coding as literals needs no more.
inline constexpr std::size_t kBandCompressorBytes = std::size_t{3} << 18;

// The Adler-32 of a band's data, as zlib's adler32() gives it, with libdeflate's vector code.
std::uint32_t bandAdler32(std::span<const unsigned char> data);

}  // namespace edgewick::png
