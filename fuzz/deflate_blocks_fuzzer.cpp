// The block walk that joins bands finds the end zlib finds on every raw deflate stream zlib
// inflates whole, and is merely well defined on everything else.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "deflate/last_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> stream(data, size);
  const std::optional<edgewick::deflate::LastBlock> found =
      edgewick::deflate::findLastBlock(stream);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return 0;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::array<unsigned char, 1 << 15> scratch;
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    status = inflate(&z, Z_NO_FLUSH);
  }
  const std::size_t used = size - z.avail_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END) return 0;
  if (!found || (found->end + 7) / 8 != used || found->header >= found->end) __builtin_trap();
  return 0;
}
