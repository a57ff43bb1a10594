#include "io/spill.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "io/platform.h"
#include "io/write_all.h"

namespace edgewick::io {
namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

// An unnamed file in `directory`: O_TMPFILE where the file system has it, else a named one that
// is unlinked at once, with signals held back meanwhile so that no name can outlive the run.
int unnamedFileIn(const std::string& directory) {
  const int fd = openUnnamedFile(directory.c_str());
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string pattern = directory + "/.edgewick-spill-XXXXXX";
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(pattern.c_str());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return named;
}

int unnamedFile() {
  const char* chosen = std::getenv("TMPDIR");
  if (chosen != nullptr && *chosen != '\0') {
    const int fd = unnamedFileIn(chosen);
    if (fd >= 0) return fd;
  }
  return unnamedFileIn("/tmp");
}

}  // namespace

Spill::Spill(std::size_t memoryLimit) : memoryLimit_(memoryLimit) {}

Spill Spill::ofFile(int descriptor, std::uint64_t size) {
  Spill spill(0);
  spill.file_ = descriptor;
  spill.size_ = size;
  return spill;
}

Spill::~Spill() {
  if (file_ >= 0) ::close(file_);
}

Spill::Spill(Spill&& other) noexcept
    : memoryLimit_(other.memoryLimit_),
      memory_(std::move(other.memory_)),
      file_(std::exchange(other.file_, -1)),
      size_(std::exchange(other.size_, 0)),
      failed_(other.failed_) {}

Spill& Spill::operator=(Spill&& other) noexcept {
  if (this != &other) {
    if (file_ >= 0) ::close(file_);
    memoryLimit_ = other.memoryLimit_;
    memory_ = std::move(other.memory_);
    file_ = std::exchange(other.file_, -1);
    size_ = std::exchange(other.size_, 0);
    failed_ = other.failed_;
  }
  return *this;
}

bool Spill::moveToFile() {
  const int fd = unnamedFile();
  if (fd < 0) return false;  // memory it is
  if (!writeAll(fd, memory_, 0)) {
    ::close(fd);
    return false;
  }
  file_ = fd;
  memory_ = {};
  return true;
}

bool Spill::append(std::span<const unsigned char> bytes) {
  if (failed_) return false;
  if (bytes.empty()) return true;
  if (file_ < 0 && memory_.size() + bytes.size() > memoryLimit_) moveToFile();
  if (file_ >= 0) {
    failed_ = !writeAll(file_, bytes, size_);
  } else {
    try {
      memory_.insert(memory_.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      failed_ = true;
    }
  }
  if (!failed_) size_ += bytes.size();
  return !failed_;
}

bool Spill::read(std::uint64_t offset, std::span<unsigned char> out) const {
  if (offset > size_ || out.size() > size_ - offset) return false;
  if (file_ < 0) {
    std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  }
  while (!out.empty()) {
    const ssize_t got = ::pread(file_, out.data(), out.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool Spill::forEachPiece(const std::function<bool(std::span<const unsigned char>)>& take) const {
  if (file_ < 0) {
    for (std::size_t at = 0; at < memory_.size(); at += kPiece) {
      if (!take(std::span{memory_}.subspan(at, std::min(kPiece, memory_.size() - at)))) {
        return false;
      }
    }
    return true;
  }
  std::vector<unsigned char> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size_)));
  for (std::uint64_t at = 0; at < size_; at += piece.size()) {
    const std::span<unsigned char> part = std::span{piece}.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size_ - at)));
    if (!read(at, part) || !take(part)) return false;
  }
  return true;
}

}  // namespace edgewick::io
