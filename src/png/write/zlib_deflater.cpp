#include "png/write/zlib_deflater.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace edgewick::png {

ZlibDeflater::ZlibDeflater(int level, int windowBits, int memoryLevel, int strategy) {
  ready_ = ::deflateInit2(&stream_, level, Z_DEFLATED, windowBits, memoryLevel, strategy) == Z_OK;
}

ZlibDeflater::~ZlibDeflater() {
  if (ready_) ::deflateEnd(&stream_);
}

bool ZlibDeflater::reset() { return ready_ && ::deflateReset(&stream_) == Z_OK; }

bool ZlibDeflater::compress(std::span<const unsigned char> input, int flush,
                            deflate::ByteBuffer& out) {
  if (!ready_ || input.size() > std::numeric_limits<uInt>::max()) return false;
  // zlib only reads through next_in.
  stream_.next_in = const_cast<unsigned char*>(input.data());
  stream_.avail_in = static_cast<uInt>(input.size());
  std::size_t produced = out.size();
  out.resize(produced + ::deflateBound(&stream_, static_cast<uLong>(input.size())) + 16);
  for (;;) {
    const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT32_MAX);
    stream_.next_out = out.data() + produced;
    stream_.avail_out = static_cast<uInt>(room);
    const int status = ::deflate(&stream_, flush);
    produced += room - stream_.avail_out;
    // A sync flush is done once zlib stops short of the room it was given; called again after
    // that, zlib has nothing to do and says so with Z_BUF_ERROR.
    if (status == Z_STREAM_END) break;
    if (flush != Z_FINISH && stream_.avail_in == 0 && stream_.avail_out != 0 &&
        (status == Z_OK || status == Z_BUF_ERROR)) {
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) return false;
    if (produced == out.size()) out.resize(out.size() + out.size() / 2 + 64);
  }
  out.resize(produced);
  return true;
}

}  // namespace edgewick::png
