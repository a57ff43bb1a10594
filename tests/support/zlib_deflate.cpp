/*
 * Deflates the input piece by piece into one buffer sized up front, giving up on any unexpected
 * zlib status.
 */
#include "support/zlib_deflate.h"

#include <zlib.h>

#include <algorithm>

namespace edgewick::test {

std::optional<std::vector<unsigned char>> rawDeflated(std::span<const unsigned char> data,
                                                      int level, int strategy,
                                                      std::size_t flushEvery) {
  // A step of 0 would hand over no input and never reach the end.
  flushEvery = std::max<std::size_t>(flushEvery, 1);
  z_stream z{};
  // Negative window bits leave out the zlib header and checksum.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return std::nullopt;
  // A flush's empty stored block and the bits before it take at most a few bytes.
  const std::size_t flushes = data.size() / flushEvery + 1;
  std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(data.size())) + 64 * flushes);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t at = 0;
  for (;;) {
    // Ten bytes with `flushEvery` 4 go in as 4, 4 and 2; empty data goes straight to Z_FINISH.
    const std::size_t length = std::min(flushEvery, data.size() - at);
    z.next_in = const_cast<unsigned char*>(data.data() + at);  // zlib only reads through it
    z.avail_in = static_cast<uInt>(length);
    at += length;
    const bool last = at == data.size();
    // Z_OK from Z_FINISH means the output ran out, so it counts as failure.
    if (::deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH) != (last ? Z_STREAM_END : Z_OK)) {
      deflateEnd(&z);
      return std::nullopt;
    }
    if (last) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace edgewick::test
