#include "cli/output/in_place_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/output/looked_at.h"
#include "cli/output/output_target.h"
#include "cli/output/signal_cleanup.h"
#include "io/file_handle.h"
#include "io/platform.h"
#include "io/random_name.h"
#include "io/write_all.h"

namespace edgewick {
namespace {

constexpr unsigned long long kMetadataMargin = 1ull << 20;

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
  return bytes.writeAt(fd, 0) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 &&
         ::fsync(fd) == 0 && closeReportsNoError(fd);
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

// Whether only the user (or root, who may anyway) can remove or replace what is put in the
// directory: one that others may write is fit only with the sticky bit, and one that another
// user owns never is, since its owner may remove anything in it.
bool keepsItsFiles(int directory) {
  struct stat place {};
  if (::fstat(directory, &place) != 0) return false;
  const bool owned = place.st_uid == ::geteuid() || place.st_uid == 0;
  const bool othersWrite = (place.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return owned && (!othersWrite || (place.st_mode & S_ISVTX) != 0);
}

// When neither the new image nor the old one could be written, the old one exists only in the
// undo bytes, which go with the process: they are kept in a file of their own, named after the
// file they belong to with letters that vary (see io::varyName), in $TMPDIR or /tmp, each
// walked as the output's path is (a link in a sticky directory is followed only where the user
// or the directory's owner made it) and used only where no one else can remove the file
// (keepsItsFiles). A name taken is followed by another; a place that will not do, by the next.
void rescue(const io::Spill& old, const struct stat& file) {
  const std::string stem =
      "edgewick-rescue-" + std::to_string(file.st_dev) + "-" + std::to_string(file.st_ino) + "-";
  const char* chosen = std::getenv("TMPDIR");
  for (const char* place : {chosen, "/tmp"}) {
    if (place == nullptr || *place == '\0') continue;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = stem + "XXXXXX";
      io::varyName(name);
      const std::optional<OutputTarget> where = locateOutput(std::string(place) + "/" + name);
      if (!where || where->kind == OutputTarget::Kind::kDescriptor) break;
      if (where->kind != OutputTarget::Kind::kAbsent) continue;
      const int directory = where->directory.get();
      if (!keepsItsFiles(directory)) break;
      const io::Descriptor kept{::openat(directory, where->name.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600)};
      if (!kept) {
        if (errno == EEXIST) continue;
        break;
      }
      if (old.writeAt(kept.get(), 0) && ::fsync(kept.get()) == 0 && io::syncDirectory(directory)) {
        return;
      }
      ::unlinkat(directory, where->name.c_str(), 0);
      break;
    }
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
  if (::fstat(file.get(), &status) != 0 || status.st_nlink > 1 || !io::lockWholeFile(file.get())) {
    return false;
  }

  // Interrupted half-way, the file would hold part of each image.
  const SignalBlock block;
  // Another run may have written it while this one waited for the lock.
  if (::fstat(file.get(), &status) != 0) return false;
  // The file's bytes as they are, kept for putting them back.
  io::Spill old;
  if (!old.appendFrom(file.get(), 0, static_cast<std::uint64_t>(status.st_size))) return false;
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
