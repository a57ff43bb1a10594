#include "cli/output/looked_at.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace edgewick {
namespace {

bool isLookedAt(int fd, const struct stat& lookedAt) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && sameFile(now, lookedAt) &&
         (now.st_mode & S_IFMT) == (lookedAt.st_mode & S_IFMT);
}

}  // namespace

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

io::Descriptor openLookedAt(int directory, const std::string& name, const struct stat& lookedAt,
                            int flags) {
  // An O_PATH descriptor opens nothing yet: no FIFO waits for its reader, no device acts on the
  // open. Only once it has proved to be the object looked at is that object opened for real,
  // through the descriptor's own /proc name, which cannot lead anywhere else.
  const io::Descriptor path{::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (!path || !isLookedAt(path.get(), lookedAt)) return {};
  const std::string procName = "/proc/self/fd/" + std::to_string(path.get());
  io::Descriptor file{::open(procName.c_str(), flags | O_NOCTTY | O_CLOEXEC)};
  if (!file && errno == ENOENT) {
    // No /proc here: opened by name, neither following a link nor waiting, and checked after.
    file.reset(
        ::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (file && (flags & O_NONBLOCK) == 0 &&
        ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      return {};
    }
  }
  if (!file || !isLookedAt(file.get(), lookedAt)) return {};
  return file;
}

}  // namespace edgewick
