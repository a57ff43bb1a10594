#include "cli/output/temporary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "io/platform.h"
#include "io/random_name.h"

namespace edgewick {
namespace {

constexpr char kPrefix[] = ".edgewick-";
constexpr int kMaxAttempts = 100;
constexpr int kMaxRemovals = 3;
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;

// The errors that say no file of any name can be made in the directory; any other (a name too
// long, an I/O error) is a failure of the run, not a reason to write over the output in place.
bool meansNoRoom(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

bool refusesRename(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

}  // namespace

TemporaryFile::TemporaryFile()
    : name_(std::string{kPrefix} + std::string(io::kRandomLetters, 'X')), oldName_(name_) {}

TemporaryFile::~TemporaryFile() {
  // A removal can fail for a passing reason (an I/O error on a network file system); it is worth
  // another try before the run ends with a file behind it.
  for (int attempt = 0; attempt < kMaxRemovals && !remove(); ++attempt) {
  }
}

TemporaryFile::Created TemporaryFile::create(int directory, bool replacing) {
  // The handlers go in before the first file of the run can exist, and only then: a run into a
  // pipe, a device or a descriptor never needs them. Every write in place comes after a try
  // here, so they are in for it as well.
  if (!cleanup_) cleanup_.emplace();
  directory_ = directory;
  // A replacement starts private and takes the old file's permissions before any of the image
  // is written, so that nobody can open it in between who could not read the old file.
  const mode_t mode = replacing ? 0600 : 0666;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    io::varyName(name_);
    const SignalBlock block;
    const int fd =
        ::openat(directory, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      descriptor_.reset(fd);
      owned_ = true;
      SignalCleanup::arm(directory_, name_.c_str());
      break;
    }
    if (errno == EEXIST) continue;
    return meansNoRoom(errno) ? Created::kNoRoom : Created::kFailed;
  }
  if (!owned_) return Created::kFailed;
  return Created::kYes;
}

Kept TemporaryFile::keepAttributesOf(const std::string& name, const struct stat& existing) {
  return keepAttributes(descriptor_.get(), directory_, name, existing);
}

bool TemporaryFile::startWriting() {
  stream_.reset(::fdopen(descriptor_.get(), "wb"));
  if (!stream_) return false;
  descriptor_.release();
  return true;
}

bool TemporaryFile::write(std::span<const unsigned char> bytes) {
  if (!stream_ || std::fwrite(bytes.data(), 1, bytes.size(), stream_.get()) != bytes.size()) {
    return false;
  }
  written_ += bytes.size();
  if (written_ - writtenBack_ >= kWriteBackStep) {
    if (std::fflush(stream_.get()) != 0) return false;
    // Only a hint: where it is not supported, the sync at the end does all of it.
    io::startWriteBack(::fileno(stream_.get()), static_cast<off_t>(writtenBack_),
                       static_cast<off_t>(written_ - writtenBack_));
    writtenBack_ = written_;
  }
  return true;
}

bool TemporaryFile::finish() {
  if (!stream_) return false;
  // The name is only given to the new content once that is durably on disk, so that a power cut
  // cannot leave an empty or partial file under it, in place of the old one or of nothing.
  const bool flushed = std::fflush(stream_.get()) == 0 && !std::ferror(stream_.get()) &&
                       ::fsync(::fileno(stream_.get())) == 0;
  return io::closeChecked(std::move(stream_)) && flushed;
}

// Swaps the new file in for what the name holds, and checks what came out: a regular file, the
// one looked at or another run's that replaced it since, stays under the temporary's name until
// the swap is durable (see settleExchange); anything else (a link or a FIFO planted meanwhile) is
// swapped back, and the run fails with both left as they were.
TemporaryFile::Placed TemporaryFile::exchangeWith(const std::string& name) {
  if (io::renameExchange(directory_, name_.c_str(), name.c_str()) != 0) {
    return io::renameUnsupported(errno) ? Placed::kUnsupported
           : refusesRename(errno)       ? Placed::kRefused
                                        : Placed::kFailed;
  }
  struct stat out {};
  const bool regular =
      ::fstatat(directory_, name_.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(out.st_mode);
  if (regular) {
    oldAtTemporary_ = true;
    return Placed::kDone;
  }
  return io::renameExchange(directory_, name_.c_str(), name.c_str()) == 0 ? Placed::kFailed
                                                                          : Placed::kLost;
}

// The old file goes only once the swap has reached the disk, and its going is made durable in
// turn. A sync of the swap that fails, or a removal that does, is undone, the old file swapped
// back to its name, so that a run that fails leaves the old file. Two cases leave the new image
// at the name and report failure: the swap back itself failing (the old file then stays under
// the temporary's name, where the signal handlers leave it), and the directory's sync failing
// twice after the old file's removal, once the swap had reached the disk (Linux cannot give a
// removed file a name again): the new image stands, and a power cut may bring the old one back
// under the temporary's name.
TemporaryFile::Renamed TemporaryFile::settleExchange(const io::Descriptor& directory,
                                                     const std::string& name) {
  oldAtTemporary_ = false;
  if (!io::syncOpened(directory) || ::unlinkat(directory_, name_.c_str(), 0) != 0) {
    if (!swapBack(directory, name)) {
      owned_ = false;
      SignalCleanup::disarm();
    }
    return Renamed::kFailed;
  }
  owned_ = false;
  SignalCleanup::disarm();
  if (!io::syncOpened(directory) && !io::syncOpened(directory)) return Renamed::kFailed;
  SignalCleanup::committed();
  return Renamed::kDone;
}

// The old file back at its name and the new one at the temporary's, still ours to remove; after
// a plain rename, the old file back at its name, which takes the new one with it.
bool TemporaryFile::swapBack(const io::Descriptor& directory, const std::string& name) {
  if (renamedPlainly_) {
    if (::renameat(directory_, name_.c_str(), directory_, name.c_str()) != 0) return false;
    owned_ = false;
    SignalCleanup::disarm();
  } else if (io::renameExchange(directory_, name_.c_str(), name.c_str()) != 0) {
    return false;
  }
  io::syncOpened(directory);  // the old file is at its name whether or not this holds
  return true;
}

// Where names cannot be exchanged, the old file first gets a second name (a hard link) and a
// plain rename, which cannot look at what it replaces, puts the new file at its name. The old
// one then holds a temporary name, as an exchange leaves it, until the rename is durable, and is
// put back if it is not (see settleExchange). Where the file system refuses the link, the plain
// rename is all there is, and a failed sync after it leaves the new image at the name.
TemporaryFile::Placed TemporaryFile::renameKeepingOld(const std::string& name) {
  bool linked = false;
  for (int attempt = 0; attempt < kMaxAttempts && !linked; ++attempt) {
    io::varyName(oldName_);
    linked = ::linkat(directory_, name.c_str(), directory_, oldName_.c_str(), 0) == 0;
    if (!linked && errno != EEXIST) break;
  }
  struct stat kept {};
  if (linked && (::fstatat(directory_, oldName_.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0 ||
                 !S_ISREG(kept.st_mode))) {
    ::unlinkat(directory_, oldName_.c_str(), 0);  // not a file to keep: a link planted meanwhile
    linked = false;
  }
  if (::renameat(directory_, name_.c_str(), directory_, name.c_str()) != 0) {
    const int error = errno;
    // A second name that will not go fails the run, and is tried again as it ends (remove()).
    if (linked && ::unlinkat(directory_, oldName_.c_str(), 0) != 0) {
      oldLinkLeft_ = true;
      return Placed::kFailed;
    }
    return refusesRename(error) ? Placed::kRefused : Placed::kFailed;
  }
  if (!linked) return Placed::kDone;
  // The temporary's name is gone with the rename; the old file's second name takes its part.
  std::swap(name_, oldName_);
  SignalCleanup::arm(directory_, name_.c_str());
  oldAtTemporary_ = true;
  renamedPlainly_ = true;
  return Placed::kDone;
}

TemporaryFile::Placed TemporaryFile::placeNew(const std::string& name) {
  if (io::renameNoReplace(directory_, name_.c_str(), name.c_str()) == 0) return Placed::kDone;
  if (io::renameUnsupported(errno)) return Placed::kUnsupported;
  if (errno != EEXIST) return refusesRename(errno) ? Placed::kRefused : Placed::kFailed;
  // The name appeared meanwhile: another run's output is replaced as any file would be.
  return exchangeWith(name);
}

TemporaryFile::Renamed TemporaryFile::renameOnto(const std::string& name, bool replaces) {
  // Opened first, so that nothing but the sync itself can fail once the rename is done.
  io::Descriptor directory;
  if (!io::openForSync(directory_, directory)) return Renamed::kFailed;
  const SignalBlock block;
  Placed placed = replaces ? exchangeWith(name) : placeNew(name);
  if (placed == Placed::kUnsupported && replaces) placed = renameKeepingOld(name);
  if (placed == Placed::kUnsupported) {
    // No exchange here: a plain rename, which cannot look at what it replaces.
    placed = ::renameat(directory_, name_.c_str(), directory_, name.c_str()) == 0 ? Placed::kDone
             : refusesRename(errno)                                               ? Placed::kRefused
                                                                                  : Placed::kFailed;
  }
  switch (placed) {
    case Placed::kDone:
      break;
    case Placed::kRefused:
      return Renamed::kRefused;
    case Placed::kLost:
      // The swap back failed: the new image holds the name, and whatever came out has ours.
      owned_ = false;
      SignalCleanup::disarm();
      return Renamed::kFailed;
    default:
      return Renamed::kFailed;
  }
  if (oldAtTemporary_) return settleExchange(directory, name);
  owned_ = false;
  SignalCleanup::disarm();
  // Until the directory is synced, a power cut may still bring back the old file. A new output
  // whose name cannot be made durable goes again, so that the failure the run reports is true.
  if (!io::syncOpened(directory)) {
    if (!replaces) ::unlinkat(directory_, name.c_str(), 0);
    return Renamed::kFailed;
  }
  SignalCleanup::committed();
  return Renamed::kDone;
}

std::optional<io::Spill> TemporaryFile::readBack() const {
  io::Descriptor file{::openat(directory_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) return std::nullopt;
  return io::Spill::ofFile(file.release(), static_cast<std::uint64_t>(status.st_size));
}

bool TemporaryFile::remove() {
  stream_.reset();
  descriptor_.reset();
  if (!owned_ && !oldLinkLeft_) return true;
  const SignalBlock block;
  if (oldLinkLeft_) {
    if (::unlinkat(directory_, oldName_.c_str(), 0) != 0 && errno != ENOENT) return false;
    oldLinkLeft_ = false;
    if (!owned_) return io::syncDirectory(directory_);
  }
  if (::unlinkat(directory_, name_.c_str(), 0) != 0 && errno != ENOENT) return false;
  owned_ = false;
  SignalCleanup::disarm();
  // A removal the directory has not made durable may be undone by a power cut, bringing the
  // temporary back after the run has gone on to write in place and succeeded.
  return io::syncDirectory(directory_);
}

}  // namespace edgewick
