#include "cli/output/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "cli/output/in_place_write.h"
#include "cli/output/looked_at.h"
#include "cli/output/signal_cleanup.h"
#include "io/file_handle.h"
#include "io/platform.h"
#include "io/write_all.h"

namespace edgewick {
OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

bool OutputFile::locate() {
  target_ = locateOutput(path_);
  // Where a full temporary directory sends what is spilled: beside the output, where the run
  // makes its temporary too.
  if (target_ && (target_->kind == OutputTarget::Kind::kAbsent ||
                  target_->kind == OutputTarget::Kind::kRegular)) {
    io::Spill::alsoIn(target_->directory.get());
  }
  return target_.has_value();
}

bool OutputFile::open() {
  if (!target_) return false;
  switch (target_->kind) {
    case OutputTarget::Kind::kStream:
      stream_ = openLookedAt(target_->directory.get(), target_->name, target_->status, O_WRONLY);
      if (!stream_) return false;
      mode_ = Mode::kStream;
      return true;
    case OutputTarget::Kind::kDescriptor:
      mode_ = Mode::kDescriptor;
      return true;
    case OutputTarget::Kind::kAbsent:
    case OutputTarget::Kind::kRegular:
      return openTemporary();
  }
  return false;
}

bool OutputFile::openTemporary() {
  const int directory = target_->directory.get();
  // The file may have come or gone since it was located: what is there now counts.
  const NameStatus now = lookAt(directory, target_->name);
  if (now.error != 0 && now.error != ENOENT) return false;
  const bool exists = now.error == 0;
  if (exists && !S_ISREG(now.status.st_mode)) return false;
  // An existing output the user may not write stays untouched. Asked, not tried: opening it for
  // writing would tell every watcher of the file that it was written.
  if (exists && ::faccessat(directory, target_->name.c_str(), W_OK, AT_EACCESS) != 0) {
    return false;
  }

  switch (temporary_.create(directory, exists)) {
    case TemporaryFile::Created::kYes:
      break;
    case TemporaryFile::Created::kNoRoom:
      openInPlace(!exists, now.status);
      return true;
    case TemporaryFile::Created::kFailed:
      return false;
  }
  if (exists) {
    switch (temporary_.keepAttributesOf(target_->name, now.status)) {
      case Kept::kAll:
        break;
      case Kept::kNotAll:
        // A new file would grant access the old one did not, or lose what was attached to it;
        // writing in place keeps the very file, and so all of that.
        if (!temporary_.remove()) return false;
        openInPlace(false, now.status);
        return true;
      case Kept::kFailed:
        return false;
    }
  }
  if (!temporary_.startWriting()) return false;
  mode_ = Mode::kTemporary;
  replacesFile_ = exists;
  lookedAt_ = now.status;
  return true;
}

void OutputFile::openInPlace(bool create, const struct stat& lookedAt) {
  mode_ = Mode::kInPlace;
  createsFile_ = create;
  lookedAt_ = lookedAt;
}

bool OutputFile::Sink::write(std::span<const unsigned char> bytes) {
  OutputFile& file = owner_;
  if (file.failed_) return false;
  // An empty chunk's data may have no storage at all, and fwrite must not see its null pointer.
  if (bytes.empty()) return true;
  switch (file.mode_) {
    case Mode::kInPlace:
    case Mode::kStream:
    case Mode::kDescriptor:
      file.failed_ = !file.held_.append(bytes);
      break;
    case Mode::kTemporary:
      file.failed_ = !file.temporary_.write(bytes);
      break;
    case Mode::kNone:
      file.failed_ = true;
      break;
  }
  return !file.failed_;
}

bool OutputFile::writeOverInPlace(const io::Spill& image) {
  InPlaceTarget target;
  target.directory = target_->directory.get();
  target.name = target_->name;
  target.lookedAt = lookedAt_;
  target.create = createsFile_;
  return writeInPlace(target, image);
}

namespace {

// A file-size limit (ulimit -f) makes a write too long for it fail with EFBIG instead of ending
// the process, while this lives, so that the file can be put back as it was.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    ignore_.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore_.sa_mask);
    installed_ = ::sigaction(SIGXFSZ, &ignore_, &previous_) == 0;
  }
  // A signal raised while blocked stays pending, ignored or not; setting SIG_IGN once more
  // discards it, so that the write's own EFBIG is all that is left of it.
  ~FileSizeSignalIgnored() {
    if (!installed_) return;
    ::sigaction(SIGXFSZ, &ignore_, nullptr);
    ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  struct sigaction ignore_ {};
  struct sigaction previous_ {};
  bool installed_ = false;
};

template <typename Call>
auto retried(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// A descriptor of its own for reading the file `descriptor` is open on, checked to be the very
// file; empty where there is no way to it (no /proc) or the caller may not read the file.
io::Descriptor readingOpenOf(int descriptor, const struct stat& status) {
  const std::string name = io::reopenName(descriptor);
  if (name.empty()) return {};
  io::Descriptor reading{::open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  struct stat opened {};
  if (!reading || ::fstat(reading.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino) {
    return {};
  }
  return reading;
}

}  // namespace

// Written as cat writes: from the descriptor's offset, or at the end under O_APPEND. A regular
// file is written with every fatal signal held back and a file-size limit failing the write
// rather than the process, and the bytes the write covers kept first: a write that fails
// part-way puts them back, cuts the file back to the length it had and its offset where it was,
// so that what the shell or an earlier command wrote there stays, with nothing half-written
// after it. A signal that arrived meanwhile then ends the run, with the file as it was.
bool OutputFile::writeThrough(int descriptor) {
  const auto writeAll = [descriptor](std::span<const unsigned char> piece) {
    return io::writeAll(descriptor, piece);
  };
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) return held_.forEachPiece(writeAll);

  const SignalBlock block;
  const FileSizeSignalIgnored sizeLimit;
  const int flags = retried([descriptor] { return ::fcntl(descriptor, F_GETFL); });
  if (flags == -1) return false;
  const bool appends = (flags & O_APPEND) != 0;
  const off_t offset =
      appends ? status.st_size : retried([descriptor] { return ::lseek(descriptor, 0, SEEK_CUR); });
  if (offset < 0) return false;
  // The bytes the write will cover, where there are any, read through the descriptor or, where
  // it is open for writing alone, a reading open of the very same file. Where the caller may not
  // read the file, it is written as cat writes it, and a failed write leaves what it wrote over.
  io::Spill covered;
  bool kept = true;
  if (!appends && offset < status.st_size) {
    io::Descriptor reading;
    int from = descriptor;
    if ((flags & O_ACCMODE) == O_WRONLY) {
      reading = readingOpenOf(descriptor, status);
      from = reading.get();
    }
    kept = from >= 0;
    if (kept && !covered.appendFrom(from, static_cast<std::uint64_t>(offset), held_.size())) {
      return false;
    }
  }
  // A signal that arrived during the write is to end the run, and so finds the file as it was.
  if (held_.forEachPiece(writeAll) && !SignalBlock::anyHeld()) return true;

  if (kept) covered.writeAt(descriptor, static_cast<std::uint64_t>(offset));
  retried([&] { return ::ftruncate(descriptor, status.st_size); });
  if (!appends) retried([&] { return ::lseek(descriptor, offset, SEEK_SET); });
  return false;
}

bool OutputFile::commitTemporary() {
  if (!temporary_.finish()) return false;
  switch (temporary_.renameOnto(target_->name, replacesFile_)) {
    case TemporaryFile::Renamed::kDone:
      return true;
    case TemporaryFile::Renamed::kRefused: {
      // The file cannot be replaced, but it can be written: a mount on it, or someone else's
      // file in a sticky directory.
      if (!replacesFile_) return false;
      // Read through a descriptor of its own, which keeps the bytes once the name is gone: the
      // temporary goes first, since once the file has been written over, nothing may fail.
      const std::optional<io::Spill> bytes = temporary_.readBack();
      if (!bytes || !temporary_.remove()) return false;
      createsFile_ = false;
      return writeOverInPlace(*bytes);
    }
    case TemporaryFile::Renamed::kFailed:
      return false;
  }
  return false;
}

bool OutputFile::commit() {
  if (failed_) return false;
  bool done = false;
  switch (mode_) {
    case Mode::kNone:
      break;
    case Mode::kStream:
      done = writeThrough(stream_.get()) && ::close(stream_.release()) == 0;
      break;
    case Mode::kDescriptor:
      done = writeThrough(target_->descriptor);
      break;
    case Mode::kInPlace:
      done = writeOverInPlace(held_);
      break;
    case Mode::kTemporary:
      done = commitTemporary();
      break;
  }
  failed_ = !done;
  return done;
}

}  // namespace edgewick
