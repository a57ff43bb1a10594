#include "cli/output/looked_at.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "io/platform.h"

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
  const io::Descriptor path{io::openHandle(directory, name.c_str(), O_NOFOLLOW)};
  if (!path && errno != ENOTSUP) return {};
  if (path && !isLookedAt(path.get(), lookedAt)) return {};
  io::Descriptor file;
  if (path) file.reset(::open(io::reopenName(path.get()).c_str(), flags | O_NOCTTY | O_CLOEXEC));
  if (!path || (!file && errno == ENOENT)) {
    // No O_PATH or no /proc here: opened by name, neither following a link nor waiting, and
    // checked after.
    const auto openByName = [&] {
      return ::openat(directory, name.c_str(),
                      flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    };
    file.reset(openByName());
    // A FIFO with no reader yet: waited for, as the blocking open above would, but by looking
    // again now and then, so that a name swapped meanwhile is never what is waited on.
    if (!file && errno == ENXIO && S_ISFIFO(lookedAt.st_mode) && (flags & O_NONBLOCK) == 0) {
      long delay = 1'000'000;  // ns
      while (!file && errno == ENXIO && (!path || isLookedAt(path.get(), lookedAt))) {
        const struct timespec pause = {0, delay};
        ::nanosleep(&pause, nullptr);
        delay = std::min(delay * 2, 50'000'000L);
        file.reset(openByName());
      }
    }
    if (file && (flags & O_NONBLOCK) == 0 &&
        ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      return {};
    }
  }
  if (!file || !isLookedAt(file.get(), lookedAt)) return {};
  return file;
}

}  // namespace edgewick
