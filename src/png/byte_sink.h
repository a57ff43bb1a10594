#pragma once

#include <span>

namespace edgewick::png {

// Where an encoded PNG goes. write() reports whether every byte was taken; after a false the
// sink may be left incomplete, and the caller gives up.
class ByteSink {
 public:
  virtual bool write(std::span<const unsigned char> bytes) = 0;

 protected:
  ~ByteSink() = default;
};

}  // namespace edgewick::png
