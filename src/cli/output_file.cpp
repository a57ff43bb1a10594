#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The permissions and, where this process may set it, the owner that the new file should have.
void matchAttributes(int descriptor, const std::optional<struct stat>& existing) {
  if (!existing) {
    ::fchmod(descriptor, 0666 & ~currentUmask());
    return;
  }
  // Ownership first: changing it may clear the set-id bits that fchmod then restores.
  if (::fchown(descriptor, existing->st_uid, existing->st_gid) != 0) {
    [[maybe_unused]] const int ignored =
        ::fchown(descriptor, static_cast<uid_t>(-1), existing->st_gid);
  }
  ::fchmod(descriptor, existing->st_mode & 07777);
}

// Opening without truncating tells whether the user may write the existing file, as fopen would,
// without changing it.
bool isWritable(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return false;
  ::close(descriptor);
  return true;
}

}  // namespace

std::optional<OutputFile> OutputFile::open(const std::string& path) {
  const std::optional<struct stat> existing = statusOf(path);
  if (existing && !S_ISREG(existing->st_mode)) return openDirectly(path);

  // Links in /proc name things that are not paths (pipe:[123]); those, and anything else whose
  // resolved name is not the very file the path opens, are written through the path itself.
  const std::string target = finalTarget(path);
  if (existing && !isSameFile(statusOf(target), *existing)) return openDirectly(path);
  if (existing && !isWritable(target)) return std::nullopt;  // stays untouched

  std::string temporary = directoryOf(target) + "/.edgewick-XXXXXX";
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return openDirectly(path);
  matchAttributes(descriptor, existing);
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
    : file_(std::move(file)),
      temporaryPath_(std::move(temporaryPath)),
      finalPath_(std::move(finalPath)),
      replacesFile_(replacesFile) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::move(other.file_)),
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
