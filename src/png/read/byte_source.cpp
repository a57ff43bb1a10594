#include "png/read/byte_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "io/read_at.h"

namespace edgewick::png {

FileSource::FileSource(std::FILE* file) : file_(file) {
  const int descriptor = ::fileno(file);
  struct stat status {};
  if (descriptor >= 0 && ::fstat(descriptor, &status) == 0 && !S_ISREG(status.st_mode)) {
    unbuffered_ = descriptor;
    return;
  }
  if (descriptor >= 0 && S_ISREG(status.st_mode)) {
    start_ = ::ftello(file);
    size_ = status.st_size;
    if (start_ >= 0 && start_ <= size_) {
      remaining_ = static_cast<std::uint64_t>(size_ - start_);
      fileAt_ = static_cast<std::uint64_t>(start_);
    }
  }
}

// A regular file is read at the source's own offset, so that skipping its image data costs no
// system call and reads none of it; should the file's size be unknown, through stdio.
std::size_t FileSource::fill(std::span<unsigned char> out) {
  if (!remaining_) return std::fread(out.data(), 1, out.size(), file_);
  bool failed = false;
  const std::size_t got = io::readAt(::fileno(file_), fileAt_, out, failed);
  fileAt_ += got;
  if (failed) readError_ = true;
  return got;
}

// A regular file is read 64 KiB at a time into a buffer of the source's own, since a file of many
// small chunks asks for a few bytes at a time; just after a skip, a page, which holds the next
// chunk's header and the whole of a small chunk, since the chunk may be skipped too.
std::size_t FileSource::readBuffered(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (bufferAt_ == buffer_.size()) {
      if (out.size() - got >= kBufferBytes) {
        got += fill(out.subspan(got));
        break;
      }
      // No more than the file has left, down to a page: a small file is not read through 64 KiB
      // of zeroed buffer it never fills.
      const std::uint64_t most = skipped_ ? kAfterSkipBytes : kBufferBytes;
      buffer_.resize(remaining_ ? static_cast<std::size_t>(
                                      std::clamp<std::uint64_t>(*remaining_, kAfterSkipBytes, most))
                                : kBufferBytes);
      skipped_ = false;
      buffer_.resize(fill(buffer_));
      bufferAt_ = 0;
      if (buffer_.empty()) break;
    }
    const std::size_t count = std::min(out.size() - got, buffer_.size() - bufferAt_);
    std::memcpy(out.data() + got, buffer_.data() + bufferAt_, count);
    bufferAt_ += count;
    got += count;
  }
  return got;
}

std::size_t FileSource::read(std::span<unsigned char> out) {
  // Most reads of a walk are a chunk's header or CRC, well within what is buffered.
  if (unbuffered_ < 0 && remaining_ && out.size() <= buffer_.size() - bufferAt_) {
    if (!out.empty()) std::memcpy(out.data(), buffer_.data() + bufferAt_, out.size());
    bufferAt_ += out.size();
    *remaining_ -= std::min<std::uint64_t>(out.size(), *remaining_);
    return out.size();
  }
  if (unbuffered_ < 0) {
    const std::size_t got = out.empty() ? 0 : readBuffered(out);
    if (remaining_) *remaining_ -= std::min<std::uint64_t>(got, *remaining_);
    return got;
  }
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t step = ::read(unbuffered_, out.data() + got, out.size() - got);
    if (step > 0) {
      got += static_cast<std::size_t>(step);
    } else if (step == 0) {
      break;
    } else if (errno != EINTR) {
      readError_ = true;
      break;
    }
  }
  return got;
}

bool FileSource::skip(std::uint64_t count) {
  std::array<unsigned char, 16384> scratch;
  if (remaining_) {
    if (count > *remaining_) return false;
    // What the buffer holds is skipped there; beyond it, the offset moves on.
    const std::size_t buffered =
        std::min<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX)),
                              buffer_.size() - bufferAt_);
    bufferAt_ += buffered;
    const std::uint64_t beyond = count - buffered;
    fileAt_ += beyond;
    // Past a large chunk, the next may be large too; a small one's neighbours are small.
    if (beyond >= kAfterSkipBytes) skipped_ = true;
    *remaining_ -= count;
    return true;
  }
  while (count > 0) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
    if (read({scratch.data(), step}) != step) return false;
    count -= step;
  }
  return true;
}

bool FileSource::rewind() {
  if (!remaining_) return false;
  fileAt_ = static_cast<std::uint64_t>(start_);
  buffer_.clear();
  bufferAt_ = 0;
  remaining_ = static_cast<std::uint64_t>(size_ - start_);
  return true;
}

bool FileSource::failed() const { return readError_ || std::ferror(file_) != 0; }

std::optional<std::uint64_t> FileSource::position() const {
  if (!remaining_) return std::nullopt;
  // With start_ 100, size_ 1000 and 600 bytes left, this is 900 - 600 = 300.
  return static_cast<std::uint64_t>(size_ - start_) - *remaining_;
}

std::size_t FileSource::readAt(std::uint64_t offset, std::span<unsigned char> out) const {
  const int descriptor = ::fileno(file_);
  if (!remaining_ || descriptor < 0) return 0;
  return io::readAt(descriptor, static_cast<std::uint64_t>(start_) + offset, out);
}

std::size_t MemorySource::read(std::span<unsigned char> out) {
  const std::size_t count = std::min(out.size(), bytes_.size() - at_);
  // An empty span may have no storage at all, and memcpy must not see its null pointer.
  if (count == 0) return 0;
  std::memcpy(out.data(), bytes_.data() + at_, count);
  at_ += count;
  return count;
}

std::size_t MemorySource::readAt(std::uint64_t offset, std::span<unsigned char> out) const {
  if (offset >= bytes_.size()) return 0;
  const std::size_t count = std::min(out.size(), bytes_.size() - static_cast<std::size_t>(offset));
  if (count > 0) std::memcpy(out.data(), bytes_.data() + offset, count);
  return count;
}

bool MemorySource::skip(std::uint64_t count) {
  if (count > bytes_.size() - at_) {
    // A skip too long uses up what is left, whereas a regular FileSource stays where it was.
    at_ = bytes_.size();
    return false;
  }
  at_ += static_cast<std::size_t>(count);
  return true;
}

std::size_t SpillSource::read(std::span<unsigned char> out) {
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), spill_.size() - at_));
  if (count == 0) return 0;
  if (!spill_.read(at_, out.first(count))) {
    // The position stays put, and this flag is what tells the 0 returned here from the end.
    readError_ = true;
    return 0;
  }
  at_ += count;
  return count;
}

std::size_t SpillSource::readAt(std::uint64_t offset, std::span<unsigned char> out) const {
  if (offset >= spill_.size()) return 0;
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), spill_.size() - offset));
  return spill_.read(offset, out.first(count)) ? count : 0;
}

bool SpillSource::skip(std::uint64_t count) {
  if (count > spill_.size() - at_) {
    at_ = spill_.size();
    return false;
  }
  at_ += count;
  return true;
}

}  // namespace edgewick::png
