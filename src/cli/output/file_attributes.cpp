#include "cli/output/file_attributes.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "io/file_handle.h"

namespace edgewick {
namespace {

// Reads an attribute list or value through `call`, which follows listxattr's and getxattr's
// convention: the size needed when given no buffer, ERANGE when the buffer is too small.
template <typename Call>
std::optional<std::vector<char>> readSized(Call call) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    if (size == 0) return buffer;
    const ssize_t got = call(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    if (errno != ERANGE) return std::nullopt;  // it grew in between: ask again
  }
  return std::nullopt;
}

std::vector<std::string> namesIn(const std::vector<char>& list) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size();) {
    const std::string_view name(list.data() + at);
    names.emplace_back(name);
    at += name.size() + 1;
  }
  return names;
}

// The old file's attributes are read through its /proc name, from a descriptor that opens
// nothing: that reaches the file whatever its permissions say, and tells no watcher of it that it
// was opened.
struct OldFile {
  io::Descriptor handle;
  std::string procName;

  std::optional<std::vector<char>> list() const {
    return readSized([this](char* buffer, std::size_t size) {
      return ::listxattr(procName.c_str(), buffer, size);
    });
  }
  std::optional<std::vector<char>> value(const std::string& name) const {
    return readSized([&](char* buffer, std::size_t size) {
      return ::getxattr(procName.c_str(), name.c_str(), buffer, size);
    });
  }
};

// Another run may have replaced the file since it was looked at; its replacement, a regular
// file too, is what the rename will replace, and its attributes serve as well. Anything else
// there now is no file to take attributes from.
std::optional<OldFile> openOld(int directory, const std::string& name) {
  OldFile old;
  old.handle.reset(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!old.handle || ::fstat(old.handle.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  old.procName = "/proc/self/fd/" + std::to_string(old.handle.get());
  return old;
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

Kept copyExtendedAttributes(int descriptor, const OldFile& old) {
  std::optional<std::vector<char>> oldList = old.list();
  if (!oldList && unsupported(errno)) oldList.emplace();  // a file system without them
  if (!oldList) return Kept::kNotAll;
  std::optional<std::vector<char>> newList =
      readSized([descriptor](char* buffer, std::size_t size) {
        return ::flistxattr(descriptor, buffer, size);
      });
  if (!newList && unsupported(errno)) newList.emplace();
  if (!newList) return Kept::kFailed;

  const std::vector<std::string> oldNames = namesIn(*oldList);
  for (const std::string& name : oldNames) {
    const std::optional<std::vector<char>> value = old.value(name);
    if (!value) return Kept::kNotAll;
    const std::optional<std::vector<char>> current = readSized([&](char* buffer, std::size_t size) {
      return ::fgetxattr(descriptor, name.c_str(), buffer, size);
    });
    if (current && *current == *value) continue;  // a label the system gave it already
    if (::fsetxattr(descriptor, name.c_str(), value->data(), value->size(), 0) != 0) {
      return Kept::kNotAll;
    }
  }
  for (const std::string& name : namesIn(*newList)) {
    if (std::find(oldNames.begin(), oldNames.end(), name) != oldNames.end()) continue;
    if (::fremovexattr(descriptor, name.c_str()) != 0 && errno != ENODATA) return Kept::kNotAll;
  }
  return Kept::kAll;
}

}  // namespace

Kept keepAttributes(int descriptor, int directory, const std::string& name,
                    const struct stat& existing) {
  // Ownership first: changing it may clear the set-id bits and file capabilities that the
  // attributes and fchmod then restore. An ordinary user cannot give a file away, but may be
  // able to keep its group.
  if (::fchown(descriptor, existing.st_uid, existing.st_gid) != 0) {
    [[maybe_unused]] const int ignored =
        ::fchown(descriptor, static_cast<uid_t>(-1), existing.st_gid);
  }
  struct stat now {};
  if (::fstat(descriptor, &now) != 0) return Kept::kFailed;
  if (now.st_uid != existing.st_uid || now.st_gid != existing.st_gid) return Kept::kNotAll;

  const std::optional<OldFile> old = openOld(directory, name);
  if (!old) return Kept::kNotAll;
  const Kept attributes = copyExtendedAttributes(descriptor, *old);
  if (attributes != Kept::kAll) return attributes;
  // Last, so that the group bits match an ACL's mask as they did on the old file.
  return ::fchmod(descriptor, existing.st_mode & 07777) == 0 ? Kept::kAll : Kept::kFailed;
}

}  // namespace edgewick
