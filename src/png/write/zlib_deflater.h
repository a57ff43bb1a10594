#pragma once

#include <zlib.h>

#include <span>

#include "deflate/byte_buffer.h"

namespace edgewick::png {

// A zlib deflate stream, ended when it goes.
class ZlibDeflater {
 public:
  ZlibDeflater(int level, int windowBits, int memoryLevel, int strategy);
  ~ZlibDeflater();
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

  bool ready() const { return ready_; }
  // Starts the stream again, with its settings and its memory.
  bool reset();

  // Compresses all of `input`, appending to `out`, and flushes with `flush`: Z_FINISH ends the
  // stream, Z_SYNC_FLUSH ends on a byte boundary with an empty stored block. False when zlib or
  // memory fails.
  bool compress(std::span<const unsigned char> input, int flush, deflate::ByteBuffer& out);

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace edgewick::png
