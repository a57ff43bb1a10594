#include "io/spill.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "io/file_handle.h"
#include "io/memory_budget.h"
#include "io/platform.h"
#include "io/random_name.h"
#include "io/read_at.h"
#include "io/write_all.h"

namespace edgewick::io {
namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

// Where spills go, in order: $TMPDIR, /tmp, and the output's own directory. A place found
// unusable or full is not tried again in the run: each is tried once.
constexpr std::size_t kPlaces = 3;
struct Places {
  int outputDirectory = -1;
  std::array<bool, kPlaces> spent{};
  bool anyFull = false;  // a place was there, and ran out of room
};
Places places;

bool meansFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Names of spills that could not be unlinked, to remove before the run may succeed.
struct LeftName {
  // A duplicate of the directory's descriptor, so that the name can still be reached once the
  // caller's own is closed.
  Descriptor directory;
  std::string name;
};
std::vector<LeftName> leftNames;

Descriptor directoryOf(std::size_t place) {
  if (place == 0) {
    const char* chosen = std::getenv("TMPDIR");
    if (chosen == nullptr || *chosen == '\0') return {};
    return Descriptor{openDirectory(AT_FDCWD, chosen)};
  }
  if (place == 1) return Descriptor{openDirectory(AT_FDCWD, "/tmp")};
  if (places.outputDirectory < 0) return {};
  // A duplicate, so that whatever becomes of the returned Descriptor, the run's own one stays
  // open.
  return Descriptor{::fcntl(places.outputDirectory, F_DUPFD_CLOEXEC, 0)};
}

// A name made and unlinked at once, with signals held back meanwhile so that no name can
// outlive the run; a file whose name will not go is not used, and its name is tried again later.
int namedThenUnlinked(int directory) {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string name = ".edgewick-spill-XXXXXX";
    varyName(name);
    fd =
        ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
    if (fd >= 0 && ::unlinkat(directory, name.c_str(), 0) != 0) {
      ::close(fd);
      fd = -1;
      try {
        leftNames.push_back({Descriptor{::fcntl(directory, F_DUPFD_CLOEXEC, 0)}, name});
      } catch (...) {
      }
      break;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return fd;
}

int unnamedFileIn(std::size_t place) {
  const Descriptor directory = directoryOf(place);
  if (!directory) return -1;
  const int fd = openUnnamedFile(directory.get());
  // These three errors mean that unnamed files are not supported here (a kernel that does not know
  // O_TMPFILE gives EISDIR), so a named one may still work. Any other, such as ENOSPC, gives the
  // place up.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  return namedThenUnlinked(directory.get());
}

}  // namespace

Spill::Spill(std::size_t memoryLimit) : memoryLimit_(memoryLimit) {}

Spill Spill::ofFile(int descriptor, std::uint64_t size) {
  // place_ keeps its out-of-range default, so a failed write to this file marks no place as spent.
  Spill spill(0);
  spill.file_ = descriptor;
  spill.size_ = size;
  return spill;
}

Spill::~Spill() {
  if (file_ >= 0) ::close(file_);
}

// The source is left with no file and a size of 0, so its destructor does not close the descriptor
// now held here.
Spill::Spill(Spill&& other) noexcept
    : memoryLimit_(other.memoryLimit_),
      memory_(std::move(other.memory_)),
      file_(std::exchange(other.file_, -1)),
      place_(other.place_),
      size_(std::exchange(other.size_, 0)),
      failed_(other.failed_) {}

Spill& Spill::operator=(Spill&& other) noexcept {
  if (this != &other) {
    if (file_ >= 0) ::close(file_);
    memoryLimit_ = other.memoryLimit_;
    memory_ = std::move(other.memory_);
    file_ = std::exchange(other.file_, -1);
    place_ = other.place_;
    size_ = std::exchange(other.size_, 0);
    failed_ = other.failed_;
  }
  return *this;
}

bool Spill::moveToNextPlace() {
  for (std::size_t place = 0; place < kPlaces; ++place) {
    if (places.spent[place]) continue;
    const int fd = unnamedFileIn(place);
    if (fd < 0 || !writeAt(fd, 0)) {
      places.anyFull = places.anyFull || fd >= 0 || meansFull(errno);
      if (fd >= 0) ::close(fd);
      places.spent[place] = true;
      continue;
    }
    if (file_ >= 0) ::close(file_);
    file_ = fd;
    place_ = place;
    memory_ = {};
    return true;
  }
  return false;
}

bool Spill::append(std::span<const unsigned char> bytes) {
  if (failed_) return false;
  if (bytes.empty()) return true;
  // Memory holds no more than its bound: past it, a file, or failure. Only where no file can be
  // made anywhere (a read-only root, no /tmp) and no place was merely full, memory holds it all,
  // up to what the machine can give (memoryForSpills).
  if (file_ < 0 && size_ + bytes.size() > memoryLimit_ && !moveToNextPlace()) {
    if (!places.anyFull) {
      const std::uint64_t machine = memoryForSpills();
      memoryLimit_ = static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(memoryLimit_, machine), std::numeric_limits<std::size_t>::max()));
    }
    if (size_ + bytes.size() > memoryLimit_) {
      failed_ = true;
      return false;
    }
  }
  if (file_ >= 0) {
    if (!writeAll(file_, bytes, size_)) {
      // No room left there (a small TMPDIR): the next place, with everything so far.
      if (place_ < kPlaces) places.spent[place_] = true;
      places.anyFull = true;
      failed_ = !moveToNextPlace() || !writeAll(file_, bytes, size_);
    }
  } else {
    try {
      appendToMemory(bytes);
    } catch (const std::bad_alloc&) {
      failed_ = true;
    }
  }
  if (!failed_) size_ += bytes.size();
  return !failed_;
}

// Every piece but the last is full, so that a byte's piece follows from its offset, and a new
// piece takes no more than the bound leaves.
void Spill::appendToMemory(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    if (memory_.empty() || memory_.back().size() == kPiece) memory_.emplace_back();
    std::vector<unsigned char>& piece = memory_.back();
    const std::size_t count = std::min(bytes.size(), kPiece - piece.size());
    if (piece.capacity() - piece.size() < count) {
      // A piece grows by doubling, within the limit, so that a spill of a few chunks holds a few
      // pages, not a piece's mebibyte; whatever the limit, it holds what it is given.
      const std::size_t held = (memory_.size() - 1) * kPiece;
      const std::size_t room = memoryLimit_ > held ? memoryLimit_ - held : 0;
      const std::size_t needed = piece.size() + count;
      piece.reserve(std::min(kPiece, std::max(needed, std::min(room, 2 * piece.capacity()))));
    }
    piece.insert(piece.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    bytes = bytes.subspan(count);
  }
}

bool Spill::read(std::uint64_t offset, std::span<unsigned char> out) const {
  if (offset > size_ || out.size() > size_ - offset) return false;
  if (file_ < 0) {
    auto at = static_cast<std::size_t>(offset);
    for (std::size_t copied = 0; copied < out.size();) {
      const std::vector<unsigned char>& piece = memory_[at / kPiece];
      const std::size_t count = std::min(out.size() - copied, piece.size() - at % kPiece);
      std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(at % kPiece), count,
                  out.begin() + static_cast<std::ptrdiff_t>(copied));
      copied += count;
      at += count;
    }
    return true;
  }
  return readAt(file_, offset, out) == out.size();
}

bool Spill::forEachPiece(const std::function<bool(std::span<const unsigned char>)>& take) const {
  if (file_ < 0) {
    for (const std::vector<unsigned char>& piece : memory_) {
      if (!take(piece)) return false;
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

bool Spill::appendFrom(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<unsigned char> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length)));
  // Comparing the bytes done with `length` avoids the sum of offset and length, which could wrap
  // when a caller passes a huge length to mean the rest of the file.
  for (std::uint64_t at = offset; at - offset < length;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - (at - offset)));
    const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return true;  // the file ends there
    if (got < 0 || !append(std::span{piece}.first(static_cast<std::size_t>(got)))) return false;
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool Spill::writeAt(int fd, std::uint64_t offset) const {
  return forEachPiece([fd, &offset](std::span<const unsigned char> piece) {
    const bool whole = writeAll(fd, piece, offset);
    offset += piece.size();
    return whole;
  });
}

void Spill::alsoIn(int directory) { places.outputDirectory = directory; }

bool Spill::removeLeftNames() {
  std::erase_if(leftNames, [](const LeftName& left) {
    // A name already gone counts as removed; the others stay listed for a later call to try again.
    return ::unlinkat(left.directory.get(), left.name.c_str(), 0) == 0 || errno == ENOENT;
  });
  return leftNames.empty();
}

}  // namespace edgewick::io
