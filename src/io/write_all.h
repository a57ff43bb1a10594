#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>

namespace edgewick::io {

// Writes all of `bytes` to `fd`: at `offset` where one is given (pwrite), otherwise at the
// descriptor's own offset (write), going on after interruptions and short writes. False on any
// failure, when an unknown part may have been written.
inline bool writeAll(int fd, std::span<const unsigned char> bytes,
                     std::optional<std::uint64_t> offset = std::nullopt) {
  while (!bytes.empty()) {
    const ssize_t written =
        offset ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(*offset))
               : ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    if (offset) *offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

}  // namespace edgewick::io
