#include "cli/output/file_attributes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/output/looked_at.h"
#include "io/file_handle.h"
#include "io/platform.h"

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

// The old file, for reading its attributes: through a read-only descriptor of the file itself,
// or, for a file the caller may not read, through the /proc name of a descriptor that opens
// nothing (the system then reads them whatever the permissions say).
struct OldFile {
  io::Descriptor handle;  // the file as looked at, opened for nothing
  io::Descriptor reader;  // the file opened for reading, when it could be
  std::string procName;

  std::optional<std::vector<char>> list() const {
    return readSized([this](char* buffer, std::size_t size) {
      return reader ? io::listAttributes(reader.get(), buffer, size)
                    : io::listAttributesByPath(procName.c_str(), buffer, size);
    });
  }
  std::optional<std::vector<char>> value(const std::string& name) const {
    return readSized([&](char* buffer, std::size_t size) {
      return reader ? io::getAttribute(reader.get(), name.c_str(), buffer, size)
                    : io::getAttributeByPath(procName.c_str(), name.c_str(), buffer, size);
    });
  }
};

// Another run may have replaced the file since it was looked at; its replacement, a regular
// file too, is what the rename will replace, and its attributes serve as well. Anything else
// there now is no file to take attributes from. Whatever is opened for reading must be the very
// file the first handle found: no link followed, nothing waited for.
std::optional<OldFile> openOld(int directory, const std::string& name) {
  // Each look that finds the name replaced between the two opens looks again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    OldFile old;
    old.handle.reset(io::openHandle(directory, name.c_str(), O_NOFOLLOW));
    if (!old.handle && errno != ENOTSUP) return std::nullopt;
    struct stat status {};
    const int looked = old.handle
                           ? ::fstat(old.handle.get(), &status)
                           : ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    old.reader.reset(::openat(directory, name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!old.reader) {
      if (errno != EACCES && errno != EPERM) return std::nullopt;
      // Where no name reaches the file without opening it, what it carries cannot be known.
      old.procName = old.handle ? io::reopenName(old.handle.get()) : std::string();
      if (old.procName.empty()) return std::nullopt;
      return old;
    }
    struct stat opened {};
    if (::fstat(old.reader.get(), &opened) != 0) return std::nullopt;
    if (sameFile(opened, status)) return old;
  }
  return std::nullopt;
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Without attribute calls an ACL cannot be copied, and its mask shows in the mode's group bits,
// which the new file would take as they stand, granting the group what the ACL may deny: where
// the old file has an ACL, or where that cannot be told and its group bits grant anything, only
// the old file itself, written where it stands, keeps what it grants and denies.
Kept withoutAttributeCalls(const OldFile& old, const struct stat& existing) {
  const std::optional<bool> acl = old.reader ? io::hasExtendedAcl(old.reader.get()) : std::nullopt;
  if (acl == true || (!acl && (existing.st_mode & 070) != 0)) return Kept::kNotAll;
  return Kept::kAll;
}

Kept copyExtendedAttributes(int descriptor, const OldFile& old) {
  std::optional<std::vector<char>> oldList = old.list();
  if (!oldList && unsupported(errno)) oldList.emplace();  // a file system without them
  // What cannot be read cannot be said to be kept, nor lost by a new file: the run fails.
  if (!oldList) return Kept::kFailed;
  std::optional<std::vector<char>> newList =
      readSized([descriptor](char* buffer, std::size_t size) {
        return io::listAttributes(descriptor, buffer, size);
      });
  if (!newList && unsupported(errno)) newList.emplace();
  if (!newList) return Kept::kFailed;

  const std::vector<std::string> oldNames = namesIn(*oldList);
  for (const std::string& name : oldNames) {
    const std::optional<std::vector<char>> value = old.value(name);
    if (!value) return Kept::kFailed;
    const std::optional<std::vector<char>> current = readSized([&](char* buffer, std::size_t size) {
      return io::getAttribute(descriptor, name.c_str(), buffer, size);
    });
    if (current && *current == *value) continue;  // a label the system gave it already
    if (io::setAttribute(descriptor, name.c_str(), value->data(), value->size()) != 0) {
      return Kept::kNotAll;
    }
  }
  for (const std::string& name : namesIn(*newList)) {
    if (std::find(oldNames.begin(), oldNames.end(), name) != oldNames.end()) continue;
    if (io::removeAttribute(descriptor, name.c_str()) != 0 && !io::noSuchAttribute(errno))
      return Kept::kNotAll;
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
  if (!old) return Kept::kFailed;
  const Kept attributes = io::hasAttributeCalls() ? copyExtendedAttributes(descriptor, *old)
                                                  : withoutAttributeCalls(*old, existing);
  if (attributes != Kept::kAll) return attributes;
  // Last, so that the group bits match an ACL's mask as they did on the old file.
  return ::fchmod(descriptor, existing.st_mode & 07777) == 0 ? Kept::kAll : Kept::kFailed;
}

}  // namespace edgewick
