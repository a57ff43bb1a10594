#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "in_place_write.h"

namespace edgewick {

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

bool OutputFile::locate() {
  target_ = locateOutput(path_);
  return target_.has_value();
}

bool OutputFile::open() {
  if (!target_) return false;
  switch (target_->kind) {
    case OutputTarget::Kind::kStream:
      stream_.reset(std::fopen(path_.c_str(), "wb"));
      if (!stream_) return false;
      mode_ = Mode::kStream;
      return true;
    case OutputTarget::Kind::kPathOnly:
      openInPlace(!target_->exists);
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
      openInPlace(!exists);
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
        temporary_.remove();
        openInPlace(false);
        return true;
      case Kept::kFailed:
        return false;
    }
  }
  if (!temporary_.startWriting(exists)) return false;
  mode_ = Mode::kTemporary;
  replacesFile_ = exists;
  return true;
}

void OutputFile::openInPlace(bool create) {
  mode_ = Mode::kInPlace;
  createsFile_ = create;
}

bool OutputFile::Sink::write(std::span<const unsigned char> bytes) {
  OutputFile& file = owner_;
  if (file.failed_) return false;
  // An empty chunk's data may have no storage at all, and fwrite must not see its null pointer.
  if (bytes.empty()) return true;
  switch (file.mode_) {
    case Mode::kInPlace:
    case Mode::kStream:
      try {
        file.memory_.insert(file.memory_.end(), bytes.begin(), bytes.end());
      } catch (const std::bad_alloc&) {
        file.failed_ = true;
      }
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

bool OutputFile::writeOverInPlace(std::span<const unsigned char> bytes) {
  InPlaceTarget target;
  target.create = createsFile_;
  if (target_->kind == OutputTarget::Kind::kPathOnly) {
    target.path = path_;
  } else {
    target.directory = target_->directory.get();
    target.name = target_->name;
  }
  return writeInPlace(target, bytes);
}

bool OutputFile::commit() {
  if (failed_) return false;
  failed_ = true;  // until it has all worked
  switch (mode_) {
    case Mode::kNone:
      return false;
    case Mode::kStream:
      failed_ = (!memory_.empty() &&
                 std::fwrite(memory_.data(), 1, memory_.size(), stream_.get()) != memory_.size()) ||
                !closeChecked(std::move(stream_));
      return !failed_;
    case Mode::kInPlace:
      failed_ = !writeOverInPlace(memory_);
      return !failed_;
    case Mode::kTemporary:
      break;
  }
  if (!temporary_.finish(replacesFile_)) return false;
  switch (temporary_.renameOnto(target_->name)) {
    case TemporaryFile::Renamed::kDone:
      failed_ = false;
      return true;
    case TemporaryFile::Renamed::kRefused: {
      // The file cannot be replaced, but it can be written: a mount on it, or someone else's
      // file in a sticky directory.
      if (!replacesFile_) return false;
      const std::optional<std::vector<unsigned char>> bytes = temporary_.readBack();
      if (!bytes) return false;
      createsFile_ = false;
      failed_ = !writeOverInPlace(*bytes);
      temporary_.remove();
      return !failed_;
    }
    case TemporaryFile::Renamed::kFailed:
      return false;
  }
  return false;
}

}  // namespace edgewick
