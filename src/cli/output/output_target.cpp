#include "cli/output/output_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <vector>

#include "cli/output/looked_at.h"
#include "io/callers_descriptors.h"
#include "io/platform.h"

namespace edgewick {
namespace {

constexpr int kMaxSymlinkHops = 40;  // the kernel's own limit
// How often the path and its resolved name are looked at again when another process replaces
// the file in between.
constexpr int kMaxLooks = 8;

// What a stat() of the whole path, following links, found.
struct Look {
  int error = 0;
  struct stat status {};

  bool present() const { return error == 0; }
  bool failed() const { return error != 0 && error != ENOENT; }
};

Look look(const std::string& path) {
  Look result;
  if (::stat(path.c_str(), &result.status) != 0) result.error = errno;
  return result;
}

struct Place {
  io::Descriptor directory;
  std::string name;
  int descriptor = -1;  // the process's own descriptor that the name stands for, if any
};

// A sticky directory that everyone may write, as /tmp is.
bool isSharedDirectory(const struct stat& directory) {
  return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

// The kernel's rule for links in shared directories (fs.protected_symlinks), which following
// links by hand would otherwise bypass: in a sticky directory that everyone may write, a link is
// followed only when it belongs to the caller or to the directory's owner. Anyone else's link
// there may have been planted to send a run, root's above all, to a file of its choosing.
bool mayFollow(int directory, const struct stat& link) {
  struct stat shared {};
  if (::fstat(directory, &shared) != 0) return false;
  return !isSharedDirectory(shared) || link.st_uid == ::geteuid() || link.st_uid == shared.st_uid;
}

// Opens the directory `path` names (relative to `base`) a name at a time, so that every link on
// the way is held to the rule above, not only the last; `hops` counts the links followed, as the
// kernel counts them, against its limit.
io::Descriptor openDirectoryPath(int base, const std::string& path, int& hops) {
  io::Descriptor current{io::openDirectory(path.starts_with('/') ? AT_FDCWD : base,
                                           path.starts_with('/') ? "/" : ".")};
  std::size_t at = 0;
  while (current && at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    struct stat status {};
    if (part != ".." && ::fstatat(current.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
      if (++hops > kMaxSymlinkHops || !mayFollow(current.get(), status)) return {};
      std::vector<char> target(static_cast<std::size_t>(status.st_size) + PATH_MAX);
      const ssize_t length =
          ::readlinkat(current.get(), part.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
      current = openDirectoryPath(
          current.get(), std::string(target.data(), static_cast<std::size_t>(length)), hops);
      continue;
    }
    // Not a link (nor one that appeared since: the open follows none).
    current.reset(::openat(current.get(), part.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  }
  return current;
}

// Opens the directory part of `path` (relative to `base`) and keeps the last name. A path whose
// last name is empty, "." or ".." names a directory, which is no output file.
std::optional<Place> placeOf(int base, const std::string& path, int& hops) {
  const std::size_t slash = path.find_last_of('/');
  std::string directory = ".";
  std::string name = path;
  if (slash != std::string::npos) {
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  io::Descriptor handle = openDirectoryPath(base, directory, hops);
  if (!handle) return std::nullopt;
  return Place{std::move(handle), std::move(name)};
}

// Whether `directory` lists this process's own descriptors: /proc/self/fd, where /dev/fd,
// /dev/stdout and /dev/stderr lead. Its entries look like links to files, but opening one opens
// the file anew, at offset 0 and without O_APPEND, and renaming onto its target replaces the
// file the shell opened: such an output is written through the descriptor instead. False, with
// `failed` set, when that cannot be told.
bool listsOwnDescriptors(int directory, bool& failed) {
  // On Linux, a look at the file system spares the comparisons for every other directory.
  const std::optional<bool> proc = io::onProcFileSystem(directory);
  if (!proc && errno != ENOTSUP) {
    failed = true;
    return false;
  }
  if (proc && !*proc) return false;
  struct stat held {};
  if (::fstat(directory, &held) != 0) {
    failed = true;
    return false;
  }
  // Where the look fails, the name may be a descriptor whose file a rename would replace: that
  // cannot be told, and the run fails rather than take the chance. Only a name that is not
  // there (no /proc, no /dev/fd) says it is none of them.
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd", "/dev/fd"}) {
    struct stat status {};
    if (::stat(own, &status) == 0) {
      if (sameFile(status, held)) return true;
    } else if (errno != ENOENT || (proc && *proc)) {
      failed = true;
      return false;
    }
  }
  return false;
}

// The caller's open descriptor a name in the descriptor directory stands for; -1 if there is
// none, or if it cannot be told whether the caller had it open (a descriptor of the tool's own
// may have taken the number since).
int openDescriptorNamed(const std::string& name) {
  int descriptor = -1;
  const char* end = name.data() + name.size();
  const auto [at, error] = std::from_chars(name.data(), end, descriptor);
  if (error != std::errc{} || at != end || descriptor < 0) return -1;
  return io::CallersDescriptors::wasOpen(descriptor).value_or(false) ? descriptor : -1;
}

// What the kernel's protected_fifos and protected_regular refuse to shell redirections, held
// whatever those settings are: in a shared directory, an existing FIFO or file that belongs
// neither to the caller nor to the directory's owner may have been put there for the run to
// write into (a reader waiting on a FIFO, a world-writable file its planter keeps).
bool plantedByAnother(int directory, const struct stat& file) {
  struct stat shared {};
  if (::fstat(directory, &shared) != 0) return true;
  if (!isSharedDirectory(shared) || (!S_ISFIFO(file.st_mode) && !S_ISREG(file.st_mode))) {
    return false;
  }
  return file.st_uid != ::geteuid() && file.st_uid != shared.st_uid;
}

// Follows symbolic links to the name they finally lead to, which need not exist yet, so that a
// link survives and its target is what gets replaced; or to one of the process's descriptors.
std::optional<Place> resolveLinks(const std::string& path) {
  int hops = 0;
  std::optional<Place> place = placeOf(AT_FDCWD, path, hops);
  while (place) {
    bool failed = false;
    if (listsOwnDescriptors(place->directory.get(), failed)) {
      place->descriptor = openDescriptorNamed(place->name);
      if (place->descriptor < 0) return std::nullopt;
      return place;
    }
    if (failed) return std::nullopt;
    const NameStatus found = lookAt(place->directory.get(), place->name);
    if (found.error == ENOENT) return place;
    if (found.error != 0) return std::nullopt;
    if (!S_ISLNK(found.status.st_mode)) return place;
    // The name reached after the 40th link is looked at; a 41st link is a loop, as ELOOP says.
    if (++hops > kMaxSymlinkHops) return std::nullopt;
    if (!mayFollow(place->directory.get(), found.status)) return std::nullopt;
    std::vector<char> target(static_cast<std::size_t>(found.status.st_size) + PATH_MAX);
    const ssize_t length =
        ::readlinkat(place->directory.get(), place->name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    const std::string next(target.data(), static_cast<std::size_t>(length));
    place = placeOf(next.starts_with('/') ? AT_FDCWD : place->directory.get(), next, hops);
  }
  return std::nullopt;  // a loop, as ELOOP would say, or a parent that is not there
}

OutputTarget targetAt(Place place, OutputTarget::Kind kind, const struct stat& status) {
  OutputTarget target;
  target.kind = kind;
  target.directory = std::move(place.directory);
  target.name = std::move(place.name);
  target.status = status;
  return target;
}

}  // namespace

NameStatus lookAt(int directory, const std::string& name) {
  NameStatus result;
  if (::fstatat(directory, name.c_str(), &result.status, AT_SYMLINK_NOFOLLOW) != 0) {
    result.error = errno;
  }
  return result;
}

std::optional<OutputTarget> locateOutput(const std::string& path) {
  for (int attempt = 0; attempt < kMaxLooks; ++attempt) {
    const Look first = look(path);
    if (first.failed()) return std::nullopt;
    std::optional<Place> place = resolveLinks(path);
    if (!place) return std::nullopt;
    if (place->descriptor >= 0) {
      OutputTarget target;
      target.kind = OutputTarget::Kind::kDescriptor;
      target.descriptor = place->descriptor;
      return target;
    }
    const NameStatus last = lookAt(place->directory.get(), place->name);
    if (last.error != 0 && last.error != ENOENT) return std::nullopt;
    const bool lastPresent = last.error == 0;
    if (!first.present() && !lastPresent) {
      return targetAt(std::move(*place), OutputTarget::Kind::kAbsent, last.status);
    }
    // Both looks must find the same kind of object: anything else means another process is
    // changing the path, or that it goes where its links do not (a magic link of another
    // process's to a deleted file). Another run replacing the file meanwhile changes only its
    // inode; what the name holds now is what counts, and is what the open is checked against.
    if (first.present() && lastPresent &&
        (first.status.st_mode & S_IFMT) == (last.status.st_mode & S_IFMT)) {
      if (S_ISDIR(last.status.st_mode)) return std::nullopt;
      if (plantedByAnother(place->directory.get(), last.status)) return std::nullopt;
      return targetAt(
          std::move(*place),
          S_ISREG(last.status.st_mode) ? OutputTarget::Kind::kRegular : OutputTarget::Kind::kStream,
          last.status);
    }
  }
  return std::nullopt;
}

}  // namespace edgewick
