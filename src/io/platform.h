#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Every call that differs between systems, each with what it does where the system has the
// faster or safer call (Linux) and what it does elsewhere with POSIX alone. Which one a build
// uses is chosen by CMake's checks; EDGEWICK_PORTABLE builds the POSIX fallbacks on Linux too.
namespace edgewick::io {

// Whether this build uses the POSIX fallbacks alone (for tests that need a Linux behaviour).
bool portableBuild();

// A descriptor that refers to `name` in `directory` without opening it: no FIFO waits, no device
// acts (O_PATH). `flags` may add O_NOFOLLOW and O_DIRECTORY. -1 with errno ENOTSUP where the
// system has no such descriptor.
int openHandle(int directory, const char* name, int flags);

// The name under which a handle from openHandle() opens the very file it refers to
// (/proc/self/fd/N); empty where the system has none.
std::string reopenName(int handle);

// A directory, opened for the *at() calls below it: with O_PATH where there is one (it needs no
// permission to read the directory), with O_SEARCH or O_RDONLY elsewhere.
int openDirectory(int base, const char* path);

// Whether the file system holding `fd` is Linux's /proc. Nothing (with errno set) when it cannot
// be told, and nothing where the system has no way to tell.
std::optional<bool> onProcFileSystem(int fd);

// For a file system that copies every block it writes (btrfs, XFS with reflinks, ZFS,
// bcachefs), the bytes free on it; nothing for any other, or where the system cannot tell.
// False when the look itself fails.
bool freeBytesIfCopyOnWrite(int fd, std::optional<unsigned long long>& free);

// Waits for a write lock on the whole file, held until the descriptor closes (an open file
// description's lock where there is one; elsewhere the process's own, which serves as well for
// a tool that opens the file once).
bool lockWholeFile(int fd);

// Sets aside room for `length` bytes without changing the file's size, so that a full disk
// fails before a byte has changed. True where the system has no such call: there the writes
// find a full disk, and the old bytes are put back.
bool reserveSpace(int fd, off_t length);

// Starts writing `length` bytes from `from` to the disk, as a hint; nothing where unsupported.
void startWriteBack(int fd, off_t from, off_t length);

// Fills `buffer` with random bytes from the system.
bool randomBytes(unsigned char* buffer, std::size_t size);

// An unnamed file in the directory open as `directory`, for reading and writing, gone when
// closed (O_TMPFILE). -1 with errno EOPNOTSUPP where the system or the file system has none.
int openUnnamedFile(int directory);

// Swaps the two names in `directory` in one step (RENAME_EXCHANGE); renames `from` to `to` only
// if `to` does not exist, failing with EEXIST otherwise (RENAME_NOREPLACE). Each fails with
// errno ENOTSUP where the system or the file system cannot.
int renameExchange(int directory, const char* from, const char* to);
int renameNoReplace(int directory, const char* from, const char* to);
// Whether a rename call failed only for want of the call or of its support.
bool renameUnsupported(int error);

// The CPUs this process may run on: its affinity mask, or the CPUs online.
unsigned cpusAvailable();

// Whether the system has calls for extended attributes, which carry Linux's ACLs along with the
// rest of what a file may have besides its mode.
bool hasAttributeCalls();

// Whether the file open (for reading) as `fd` has an access ACL beyond what its mode says, by the
// POSIX.1e ACL calls; false on a file system without ACLs; nothing where the system has no such
// calls or the look fails.
std::optional<bool> hasExtendedAcl(int fd);

// Extended attributes, by descriptor or (for a file that cannot be opened) by path; each fails
// with errno ENOTSUP where the system has none this build knows. The calls that read follow
// listxattr's and getxattr's convention on sizes.
ssize_t listAttributes(int fd, char* list, std::size_t size);
ssize_t listAttributesByPath(const char* path, char* list, std::size_t size);
ssize_t getAttribute(int fd, const char* name, char* value, std::size_t size);
ssize_t getAttributeByPath(const char* path, const char* name, char* value, std::size_t size);
int setAttribute(int fd, const char* name, const char* value, std::size_t size);
int removeAttribute(int fd, const char* name);
// The errno of an attribute that is not there.
bool noSuchAttribute(int error);

}  // namespace edgewick::io
