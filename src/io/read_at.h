#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace edgewick::io {

// Reads into `out` from `fd` at `offset` (pread), leaving the descriptor's own offset and any
// stdio buffer on it alone, going on after interruptions and short reads. How many bytes were
// read: fewer than asked at the end of the file or on an error;
// `failed` says which of the two it was.
inline std::size_t readAt(int fd, std::uint64_t offset, std::span<unsigned char> out,
                          bool& failed) {
  std::size_t got = 0;
  failed = false;
  while (got < out.size()) {
    const ssize_t step =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) failed = true;
    if (step <= 0) break;
    got += static_cast<std::size_t>(step);
  }
  return got;
}

inline std::size_t readAt(int fd, std::uint64_t offset, std::span<unsigned char> out) {
  bool failed = false;
  return readAt(fd, offset, out, failed);
}

}  // namespace edgewick::io
