#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "png/read/byte_source.h"

namespace edgewick::png {

// Reads a source at offsets through a window of its own, so that many small reads one after
// another (IDAT chunks of a few bytes, a chunk's data a byte at a time) cost one read of the
// source a window, and each byte is read from it once. A read of a window's worth or more goes
// straight to the source.
class ReadAhead {
 public:
  static constexpr std::size_t kWindowBytes = std::size_t{64} * 1024;

  explicit ReadAhead(const ByteSource& source) : source_(source) {}

  // As ByteSource::readAt: fewer bytes than asked at the end or on an error.
  std::size_t readAt(std::uint64_t at, std::span<unsigned char> out) {
    std::size_t given = 0;
    while (given < out.size()) {
      const std::uint64_t from = at + given;
      if (from < windowAt_ || from >= windowAt_ + window_.size()) {
        if (out.size() - given >= kWindowBytes) {
          return given + source_.readAt(from, out.subspan(given));
        }
        window_.resize(kWindowBytes);
        window_.resize(source_.readAt(from, window_));
        windowAt_ = from;
        if (window_.empty()) break;
      }
      const auto count = static_cast<std::size_t>(
          std::min<std::uint64_t>(out.size() - given, windowAt_ + window_.size() - from));
      std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(from - windowAt_), count,
                  out.begin() + static_cast<std::ptrdiff_t>(given));
      given += count;
    }
    return given;
  }

 private:
  const ByteSource& source_;
  std::vector<unsigned char> window_;  // the source from windowAt_ on
  std::uint64_t windowAt_ = 0;
};

}  // namespace edgewick::png
