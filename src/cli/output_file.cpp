#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace edgewick {
namespace {

constexpr int kMaxSymlinkHops = 40;  // the kernel's own limit

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links to the file they finally name, which need not exist yet, so that the
// link itself survives and its target is what gets replaced.
std::string finalTarget(std::string path) {
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::vector<char> target(static_cast<std::size_t>(status.st_size) + PATH_MAX);
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return path;
    std::string next(target.data(), static_cast<std::size_t>(length));
    path = next.starts_with('/') ? next : directoryOf(path) + "/" + next;
  }
  return path;
}

std::optional<struct stat> statusOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

bool isSameFile(const std::optional<struct stat>& a, const struct stat& b) {
  return a && a->st_dev == b.st_dev && a->st_ino == b.st_ino;
}

// An existing file's permissions and, where this process may set it, its owner carry over to the
// file that replaces it.
void copyAttributes(int descriptor, const struct stat& existing) {
  // Ownership first: changing it may clear the set-id bits that fchmod then restores.
  if (::fchown(descriptor, existing.st_uid, existing.st_gid) != 0) {
    [[maybe_unused]] const int ignored =
        ::fchown(descriptor, static_cast<uid_t>(-1), existing.st_gid);
  }
  ::fchmod(descriptor, existing.st_mode & 07777);
}

// Creates a file of a fresh name beside `target` with `mode` less the umask. Returns its
// descriptor, or -1.
int createTemporary(const std::string& target, mode_t mode, std::string& name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string prefix = directoryOf(target) + "/.edgewick-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    name = prefix;
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    const int descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

// Opening without truncating tells whether the user may write the existing file, as fopen would,
// without changing it.
bool isWritable(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return false;
  ::close(descriptor);
  return true;
}

// libgd hands the encoded stream over in pieces of a few kilobytes; a larger buffer than stdio's
// default saves most of the system calls. glibc ignores the size unless given the buffer itself.
constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

}  // namespace

std::optional<OutputFile> OutputFile::open(const std::string& path) {
  const std::optional<struct stat> existing = statusOf(path);
  if (existing && !S_ISREG(existing->st_mode)) return openDirectly(path);

  // Links in /proc name things that are not paths (pipe:[123]); those, and anything else whose
  // resolved name is not the very file the path opens, are written through the path itself.
  const std::string target = finalTarget(path);
  if (existing && !isSameFile(statusOf(target), *existing)) return openDirectly(path);
  if (existing && !isWritable(target)) return std::nullopt;  // stays untouched

  // A new file gets what fopen would give it, 0666 less the umask. A replacement starts private
  // and takes the old file's permissions before any of the image is written, so that nobody can
  // open it in between who could not read the old file.
  std::string temporary;
  const int descriptor = createTemporary(target, existing ? 0600 : 0666, temporary);
  if (descriptor < 0) return openDirectly(path);
  if (existing) copyAttributes(descriptor, *existing);
  FilePtr file{::fdopen(descriptor, "wb")};
  if (!file) {
    ::close(descriptor);
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  return OutputFile{std::move(file), std::move(temporary), target, existing.has_value()};
}

std::optional<OutputFile> OutputFile::openDirectly(const std::string& path) {
  FilePtr file{std::fopen(path.c_str(), "wb")};
  if (!file) return std::nullopt;
  return OutputFile{std::move(file), std::string{}, path, false};
}

OutputFile::OutputFile(FilePtr file, std::string temporaryPath, std::string finalPath,
                       bool replacesFile)
    : buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)),
      file_(std::move(file)),
      temporaryPath_(std::move(temporaryPath)),
      finalPath_(std::move(finalPath)),
      replacesFile_(replacesFile) {
  std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferSize);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      file_(std::move(other.file_)),
      temporaryPath_(std::exchange(other.temporaryPath_, std::string{})),
      finalPath_(std::move(other.finalPath_)),
      replacesFile_(other.replacesFile_) {}

OutputFile::~OutputFile() {
  file_.reset();
  if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
}

bool OutputFile::commit() {
  if (!file_) return false;
  if (temporaryPath_.empty()) return closeChecked(std::move(file_));

  // The old content is only given up once the new one is durably on disk, so that a crash during
  // an in-place run cannot leave an empty or partial file in its place.
  const bool flushed = std::fflush(file_.get()) == 0 && !std::ferror(file_.get()) &&
                       (!replacesFile_ || ::fsync(::fileno(file_.get())) == 0);
  if (!closeChecked(std::move(file_)) || !flushed) return false;
  if (::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) return false;
  temporaryPath_.clear();
  return true;
}

}  // namespace edgewick
