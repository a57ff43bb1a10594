#include "output_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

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

struct Place {
  Descriptor directory;
  std::string name;
};

// Opens the directory part of `path` (relative to `base`) and keeps the last name. A path whose
// last name is empty, "." or ".." names a directory, which is no output file.
std::optional<Place> placeOf(int base, const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string directory = ".";
  std::string name = path;
  if (slash != std::string::npos) {
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  Descriptor handle{::openat(base, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!handle) return std::nullopt;
  return Place{std::move(handle), std::move(name)};
}

// Follows symbolic links to the name they finally lead to, which need not exist yet, so that a
// link survives and its target is what gets replaced.
std::optional<Place> resolveLinks(const std::string& path) {
  std::optional<Place> place = placeOf(AT_FDCWD, path);
  for (int hop = 0; place && hop < kMaxSymlinkHops; ++hop) {
    const NameStatus found = lookAt(place->directory.get(), place->name);
    if (found.error == ENOENT) return place;
    if (found.error != 0) return std::nullopt;
    if (!S_ISLNK(found.status.st_mode)) return place;
    std::vector<char> target(static_cast<std::size_t>(found.status.st_size) + PATH_MAX);
    const ssize_t length =
        ::readlinkat(place->directory.get(), place->name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    const std::string next(target.data(), static_cast<std::size_t>(length));
    place = placeOf(next.starts_with('/') ? AT_FDCWD : place->directory.get(), next);
  }
  return std::nullopt;  // a loop, as ELOOP would say, or a parent that is not there
}

OutputTarget targetAt(Place place, OutputTarget::Kind kind) {
  OutputTarget target;
  target.kind = kind;
  target.directory = std::move(place.directory);
  target.name = std::move(place.name);
  return target;
}

OutputTarget pathOnly(bool exists) {
  OutputTarget target;
  target.kind = OutputTarget::Kind::kPathOnly;
  target.exists = exists;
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
    if (first.present() && !first.regular()) {
      OutputTarget target;
      target.kind = OutputTarget::Kind::kStream;
      return target;
    }
    std::optional<Place> place = resolveLinks(path);
    if (!place) return std::nullopt;
    Look last;
    if (::fstatat(place->directory.get(), place->name.c_str(), &last.status, 0) != 0) {
      last.error = errno;
    }
    if (last.failed()) return std::nullopt;
    if (!first.present() && !last.present()) {
      return targetAt(std::move(*place), OutputTarget::Kind::kAbsent);
    }
    // The path opens a regular file that its resolved name does not reach: a link such as
    // /proc/self/fd/1 to a deleted file. Only the path itself leads there.
    if (first.present() && !last.regular()) return pathOnly(true);
    if (first.present() && sameFile(first.status, last.status)) {
      return targetAt(std::move(*place), OutputTarget::Kind::kRegular);
    }
    // Another process replaced or created the file between the two looks: look again.
  }
  const Look final = look(path);
  if (final.failed()) return std::nullopt;
  return pathOnly(final.present());
}

}  // namespace edgewick
