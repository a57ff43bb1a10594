#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace edgewick::io {

// Closes on scope exit and discards fclose's result: a file that was written must instead be
// closed through closeChecked() before the write is called a success.
struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Flushes and closes `file`, reporting whether everything written reached the system.
inline bool closeChecked(FilePtr file) {
  const bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
  return std::fclose(file.release()) == 0 && flushed;
}

// A file descriptor, closed on scope exit; -1 holds nothing.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A directory opened so that it can be synced: the held one is an O_PATH descriptor, which
// cannot be. Empty, and not a failure, where the directory may not be read: it is then left to
// the file system when a new name in it reaches the disk.
inline bool openForSync(int directory, Descriptor& handle) {
  handle.reset(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return handle || errno == EACCES;
}

// Makes a name made or replaced in the directory survive a power cut. File systems that cannot
// sync a directory (EINVAL) have nothing to make durable there.
inline bool syncOpened(const Descriptor& handle) {
  return !handle || ::fsync(handle.get()) == 0 || errno == EINVAL;
}

inline bool syncDirectory(int directory) {
  Descriptor handle;
  return openForSync(directory, handle) && syncOpened(handle);
}

}  // namespace edgewick::io
