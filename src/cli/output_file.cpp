#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <utility>

namespace edgewick {
namespace {

constexpr int kMaxSymlinkHops = 40;  // the kernel's own limit
// How often the path and its resolved name are looked at again when another process replaces
// the file in between.
constexpr int kMaxLooks = 8;
constexpr char kTemporaryPrefix[] = "/.edgewick-";
constexpr std::size_t kRandomLetters = 6;

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What a stat() of a path found: the file, no file (ENOENT), or a failure to tell.
struct Look {
  int error = 0;
  struct stat status {};

  bool present() const { return error == 0; }
  bool failed() const { return error != 0 && error != ENOENT; }
  bool regular() const { return present() && S_ISREG(status.st_mode); }
};

Look look(const std::string& path) {
  Look result;
  if (::stat(path.c_str(), &result.status) != 0) result.error = errno;
  return result;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Follows symbolic links to the name they finally lead to, which need not exist yet, so that a
// link survives and its target is what gets replaced. Empty when the chain cannot be followed
// for any reason but a missing last name.
std::optional<std::string> resolveLinks(std::string path) {
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) return path;
      return std::nullopt;
    }
    if (!S_ISLNK(status.st_mode)) return path;
    std::string target(static_cast<std::size_t>(status.st_size) + PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    path = target.starts_with('/') ? target : directoryOf(path) + "/" + target;
  }
  return std::nullopt;  // a loop, as ELOOP would say
}

// Opening without truncating tells whether the user may write the existing file, as fopen would,
// without changing it.
bool isWritable(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return false;
  ::close(descriptor);
  return true;
}

// An existing file's permissions carry over to the file that replaces it, and its owner where
// this process may set it (an ordinary user cannot give a file away, so that is best effort).
bool copyAttributes(int descriptor, const struct stat& existing) {
  // Ownership first: changing it may clear the set-id bits that fchmod then restores.
  if (::fchown(descriptor, existing.st_uid, existing.st_gid) != 0) {
    [[maybe_unused]] const int ignored =
        ::fchown(descriptor, static_cast<uid_t>(-1), existing.st_gid);
  }
  return ::fchmod(descriptor, existing.st_mode & 07777) == 0;
}

// Replaces the last letters of `name` with random ones, in place.
bool randomiseName(std::string& name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kRandomLetters];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
  char* letters = name.data() + name.size() - kRandomLetters;
  for (std::size_t i = 0; i < kRandomLetters; ++i) {
    letters[i] = kLetters[random[i] % (sizeof kLetters - 1)];
  }
  return true;
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  bool close() { return ::close(std::exchange(fd, -1)) == 0; }
};

bool writeAllAt(int fd, std::span<const unsigned char> bytes) {
  off_t offset = 0;
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += written;
  }
  return true;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

OutputFile::~OutputFile() {
  file_.reset();
  if (ownsTemporary_) ::unlink(temporary_.c_str());
  SignalCleanup::disarm();
  if (ownsCreatedFile_) ::unlink(target_.c_str());
}

bool OutputFile::open() {
  Look first = look(path_);
  for (int attempt = 0; attempt < kMaxLooks; ++attempt) {
    if (first.failed()) return false;
    if (first.present() && !first.regular()) return openStream();
    const std::optional<std::string> target = resolveLinks(path_);
    if (!target) return false;
    const Look last = look(*target);
    if (last.failed()) return false;
    if (!first.present() && !last.present()) {
      target_ = *target;
      return openTemporary(std::nullopt);
    }
    if (first.present() && !last.regular()) {
      // The path opens a regular file that its resolved name does not reach: a link such as
      // /proc/self/fd/1 to a deleted file. Only the path itself leads there.
      target_ = path_;
      openInPlace(true);
      return true;
    }
    if (first.present() && sameFile(first.status, last.status)) {
      target_ = *target;
      return openTemporary(last.status);
    }
    // Another process replaced or created the file between the two looks.
    first = look(path_);
  }
  if (first.failed()) return false;
  target_ = path_;
  openInPlace(first.present());
  return true;
}

bool OutputFile::openTemporary(const std::optional<struct stat>& existing) {
  if (existing && !isWritable(target_)) return false;  // stays untouched
  // Everything is allocated before the file exists, so that nothing can fail between its
  // creation and this object taking charge of removing it. (stdio's own buffer is allocated by
  // fdopen and the first write, when the file is already in this object's charge.)
  temporary_ = directoryOf(target_) + kTemporaryPrefix + std::string(kRandomLetters, 'X');
  cleanup_.emplace();

  // A new file gets what fopen would give it, 0666 less the umask. A replacement starts private
  // and takes the old file's permissions before any of the image is written, so that nobody can
  // open it in between who could not read the old file.
  const mode_t mode = existing ? 0600 : 0666;
  int descriptor = -1;
  for (int attempt = 0; attempt < 100 && randomiseName(temporary_); ++attempt) {
    const SignalBlock block;
    descriptor = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor >= 0) {
      ownsTemporary_ = true;
      SignalCleanup::arm(temporary_.c_str());
      break;
    }
    if (errno != EEXIST) break;
  }
  if (descriptor < 0) {
    // No file can be made beside the output (no permission, no free inodes, a quota).
    cleanup_.reset();
    openInPlace(existing.has_value());
    return true;
  }
  if (existing && !copyAttributes(descriptor, *existing)) {
    ::close(descriptor);
    return false;
  }
  file_.reset(::fdopen(descriptor, "wb"));
  if (!file_) {
    ::close(descriptor);
    return false;
  }
  mode_ = Mode::kTemporary;
  replacesFile_ = existing.has_value();
  return true;
}

bool OutputFile::openStream() {
  file_.reset(std::fopen(path_.c_str(), "wb"));
  if (!file_) return false;
  mode_ = Mode::kStream;
  return true;
}

void OutputFile::openInPlace(bool exists) {
  mode_ = Mode::kInPlace;
  createsFile_ = !exists;
}

bool OutputFile::Sink::write(std::span<const unsigned char> bytes) {
  OutputFile& file = owner_;
  if (file.failed_) return false;
  // An empty chunk's data may have no storage at all, and fwrite must not see its null pointer.
  if (bytes.empty()) return true;
  if (file.mode_ == Mode::kInPlace) {
    try {
      file.memory_.insert(file.memory_.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      file.failed_ = true;
    }
  } else if (!file.file_ ||
             std::fwrite(bytes.data(), 1, bytes.size(), file.file_.get()) != bytes.size()) {
    file.failed_ = true;
  }
  return !file.failed_;
}

bool OutputFile::commit() {
  if (failed_) return false;
  failed_ = true;  // until it has all worked
  switch (mode_) {
    case Mode::kNone:
      return false;
    case Mode::kStream:
      failed_ = !closeChecked(std::move(file_));
      return !failed_;
    case Mode::kInPlace:
      failed_ = !commitInPlace();
      return !failed_;
    case Mode::kTemporary:
      break;
  }
  // The old content is only given up once the new one is durably on disk, so that a crash during
  // an in-place run cannot leave an empty or partial file in its place.
  const bool flushed = std::fflush(file_.get()) == 0 && !std::ferror(file_.get()) &&
                       (!replacesFile_ || ::fsync(::fileno(file_.get())) == 0);
  if (!closeChecked(std::move(file_)) || !flushed) return false;
  const SignalBlock block;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
  ownsTemporary_ = false;
  SignalCleanup::disarm();
  failed_ = false;
  return true;
}

bool OutputFile::commitInPlace() {
  // Interrupted half-way, the file would hold part of each image.
  const SignalBlock block;
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (createsFile_ ? O_CREAT | O_EXCL : 0);
  Descriptor file{::open(target_.c_str(), flags, 0666)};
  if (file.fd < 0) return false;
  ownsCreatedFile_ = createsFile_;
  const auto length = static_cast<off_t>(memory_.size());
  // Reserving the space first means a full disk fails here, before a byte has changed; a file
  // system that cannot reserve space fails here too.
  if (::fallocate(file.fd, 0, 0, length) != 0) return false;
  if (!writeAllAt(file.fd, memory_)) return false;
  // Were this to fail, what is left of a longer old file lies after the new IEND, where PNG
  // readers do not look.
  if (::ftruncate(file.fd, length) != 0) return false;
  if (::fsync(file.fd) != 0 || !file.close()) return false;
  ownsCreatedFile_ = false;
  return true;
}

}  // namespace edgewick
