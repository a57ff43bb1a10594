#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "deflate/byte_buffer.h"
#include "png/write/zlib_deflater.h"

struct libdeflate_compressor;

namespace edgewick::png {

// What one thread keeps from band to band to compress them: libdeflate's compressor, and a zlib
// stream for plain bands, each made at the first band that needs it. Owned by whoever runs the
// thread (the worker pool), never by the thread itself: a thread's own storage is freed through a
// destructor the C library must allocate to register, and can only abort on when that fails.
class BandCompressors {
 public:
  BandCompressors();
  ~BandCompressors();
  BandCompressors(const BandCompressors&) = delete;
  BandCompressors& operator=(const BandCompressors&) = delete;

  // Null when the compressor cannot be made.
  libdeflate_compressor* matcher();
  // A raw deflate stream at its start; null when it cannot be made.
  ZlibDeflater* plain();

 private:
  libdeflate_compressor* compressor_ = nullptr;
  std::unique_ptr<ZlibDeflater> zlib_;
};

// What a band's filtered bytes are like, which decides how it is compressed.
enum class BandKind {
  kPlain,       // nearly all zeros, as a screenshot's plain areas make them
  kFewColours,  // plain areas in few colours, left unfiltered: whole runs of pixels repeat
  kDrawing,     // plain areas, nine in ten bytes zeros, in many colours
  kOther,       // photographs, gradients, noise
};

// Compresses one band of an image's data, appending to `out` a raw deflate stream that the next
// band's can follow on: none of its blocks final, and an empty stored block after them, so that
// it ends on a byte boundary, unless it is the image's last band. Bands compressed apart and put
// one after another so make one deflate stream, whatever the thread each was compressed on. A
// plain band's repeats are long: it goes through libdeflate and zlib's level 8, and the smaller
// is kept. Any other band goes to libdeflate, a photograph's unless a sample says literals alone
// will do better (a drawing's zeros make that sample a waste). Where libdeflate's matches gain
// little over the band's own byte frequencies it is also sized as literals alone, and coded so
// where that is smaller; never one of few colours, whose matches win by far. False when
// libdeflate, zlib or memory fails. The bytes depend on `data` and `kind` alone.
bool deflateBand(std::span<const unsigned char> data, BandKind kind, bool lastBand,
                 deflate::ByteBuffer& out, BandCompressors& compressors);

// What compressing a band takes besides its data and its compressed output: the thread's
// libdeflate compressor, 656 KiB, and its zlib stream, 262 KiB, kept from band to band. Coding as
// literals needs no more.
inline constexpr std::size_t kBandCompressorBytes = std::size_t{1} << 20;

// The Adler-32 of a band's data, as zlib's adler32() gives it, with libdeflate's vector code.
std::uint32_t bandAdler32(std::span<const unsigned char> data);

}  // namespace edgewick::png
