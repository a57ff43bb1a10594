#include "cli/output/in_place_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cli/output/looked_at.h"
#include "cli/output/signal_cleanup.h"
#include "io/file_handle.h"
#include "io/platform.h"
#include "io/write_all.h"

namespace edgewick {
namespace {

constexpr unsigned long long kMetadataMargin = 1ull << 20;

// The file's bytes as they are, kept for putting them back; false if they cannot all be read
// and kept.
bool keepOld(int fd, off_t length, io::Spill& old) {
  std::vector<unsigned char> piece(
      std::min<std::size_t>(static_cast<std::size_t>(length), 1 << 20));
  for (off_t at = 0; at < length;) {
    const std::size_t want = std::min(piece.size(), static_cast<std::size_t>(length - at));
    const ssize_t got = ::pread(fd, piece.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !old.append(std::span{piece}.first(static_cast<std::size_t>(got)))) {
      return false;
    }
    at += got;
  }
  return true;
}

// Holds the whole file against other runs writing it in place, until the descriptor closes.
bool lockWhole(int fd) { return io::lockWholeFile(fd); }

bool roomFor(int fd, off_t length) {
  std::optional<unsigned long long> free;
  if (!io::freeBytesIfCopyOnWrite(fd, free)) return false;
  return !free || roomToCopyOnWrite(*free, static_cast<unsigned long long>(length));
}

// close() is where some file systems (NFS) report a failed write. Its report is taken on a
// duplicate, so that the file stays open, and locked, for putting the old bytes back.
bool closeReportsNoError(int fd) {
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return duplicate >= 0 && ::close(duplicate) == 0;
}

bool writeAndSync(int fd, const io::Spill& bytes) {
  std::uint64_t at = 0;
  const bool written = bytes.forEachPiece([fd, &at](std::span<const unsigned char> piece) {
    const bool whole = io::writeAll(fd, piece, at);
    at += piece.size();
    return whole;
  });
  return written && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0 &&
         closeReportsNoError(fd);
}

// Removes a file this write created, unless told it is to stay.
struct CreatedFile {
  const InPlaceTarget& target;
  bool remove;
  ~CreatedFile() {
    if (!remove) return;
    const SignalBlock block;
    ::unlinkat(target.directory, target.name.c_str(), 0);
    SignalCleanup::disarm();
  }
};

io::Descriptor openTarget(const InPlaceTarget& target) {
  if (!target.create) return openLookedAt(target.directory, target.name, target.lookedAt, O_RDWR);
  // Made and armed at once, so that no signal can leave it behind.
  const SignalBlock block;
  io::Descriptor file{::openat(target.directory, target.name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                               0666)};
  if (file) SignalCleanup::arm(target.directory, target.name.c_str());
  return file;
}

// When neither the new image nor the old one could be written, the old one exists only in the
// undo bytes, which go with the process: they are kept in a file of their own, named after the
// file they belong to, where the user finds them (see the manual).
void rescue(const io::Spill& old, const struct stat& file) {
  const char* chosen = std::getenv("TMPDIR");
  const std::string name =
      "edgewick-rescue-" + std::to_string(file.st_dev) + "-" + std::to_string(file.st_ino);
  for (const char* place : {chosen, "/tmp"}) {
    if (place == nullptr || *place == '\0') continue;
    const io::Descriptor directory{io::openDirectory(AT_FDCWD, place)};
    if (!directory) continue;
    const io::Descriptor kept{::openat(directory.get(), name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!kept) continue;
    const bool whole = old.forEachPiece(
        [&kept](std::span<const unsigned char> piece) { return io::writeAll(kept.get(), piece); });
    if (whole && ::fsync(kept.get()) == 0 && io::syncDirectory(directory.get())) return;
    ::unlinkat(directory.get(), name.c_str(), 0);
  }
}

}  // namespace

bool roomToCopyOnWrite(unsigned long long available, unsigned long long length) {
  const unsigned long long margin = std::max(kMetadataMargin, length / 100);
  return available >= length && available - length >= margin;
}

bool writeInPlace(const InPlaceTarget& target, const io::Spill& image) {
  const io::Descriptor file = openTarget(target);
  if (!file) return false;
  CreatedFile created{target, target.create};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || status.st_nlink > 1 || !lockWhole(file.get())) {
    return false;
  }

  // Interrupted half-way, the file would hold part of each image.
  const SignalBlock block;
  // Another run may have written it while this one waited for the lock.
  if (::fstat(file.get(), &status) != 0) return false;
  io::Spill old;
  if (!keepOld(file.get(), status.st_size, old)) return false;
  const auto length = static_cast<off_t>(image.size());
  // A full disk fails here, before a byte has changed; so does a file system that cannot
  // reserve space. The size is left to the writes, so that nothing needs undoing yet.
  if (!roomFor(file.get(), length) || !io::reserveSpace(file.get(), length)) {
    return false;
  }
  if (writeAndSync(file.get(), image) && (!target.create || io::syncDirectory(target.directory))) {
    created.remove = false;
    SignalCleanup::committed();
    return true;
  }
  // A created file is simply removed; an old one gets its bytes back, or a file of its own.
  if (!target.create && !writeAndSync(file.get(), old)) rescue(old, status);
  return false;
}

}  // namespace edgewick
