/*
 * Gives the rest of the program one set of calls for things that Unix systems do differently, each
 * body chosen at build time by the EDGEWICK_HAVE_ macros. Where a system call is missing, a
 * function fails through errno as the call itself might, turns to another source, or does nothing
 * if it was only an optimisation. Descriptors returned here belong to the caller, who must close
 * them. No state is kept between calls, so errno has to be read before anything else overwrites
 * it.
 */
#include "io/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "io/file_handle.h"
#include "io/platform_config.h"

#if EDGEWICK_HAVE_STATFS
#include <sys/vfs.h>
#endif
#if EDGEWICK_HAVE_GETRANDOM
#include <sys/random.h>
#endif
#if EDGEWICK_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif
#if EDGEWICK_HAVE_LINUX_XATTR || EDGEWICK_HAVE_DARWIN_XATTR
#include <sys/xattr.h>
#endif
#if EDGEWICK_HAVE_POSIX_ACL
#include <sys/acl.h>
#endif

// Every offset the tool takes or makes, a descriptor's given one, a spill's or a file's size, may
// lie past 2 GiB, also where a pointer has 32 bits.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");

namespace edgewick::io {

#if EDGEWICK_HAVE_STATFS
namespace {
// The type's width and sign differ between architectures (a signed 32-bit word on some, where
// btrfs's magic reads as negative); the magic numbers are 32-bit patterns.
std::uint32_t fileSystemType(const struct statfs& fileSystem) {
  return static_cast<std::uint32_t>(fileSystem.f_type);
}
}  // namespace
#endif

bool portableBuild() { return EDGEWICK_PORTABLE_BUILD != 0; }

int openHandle(int directory, const char* name, int flags) {
#if EDGEWICK_HAVE_O_PATH
  // O_PATH refers to the file without opening it for reading or writing: the file need not be
  // readable, and a FIFO or device is not set off. Such a handle cannot be read from; reopenName
  // gives a name through which it can be opened properly.
  return ::openat(directory, name, O_PATH | O_CLOEXEC | flags);
#else
  (void)directory, (void)name, (void)flags;
  errno = ENOTSUP;
  return -1;
#endif
}

std::string reopenName(int handle) {
#if EDGEWICK_HAVE_O_PATH
  // Opening this name reaches the very file the handle holds, even if its old name has since been
  // given to another. It needs /proc mounted, and the handle must stay open until the name has
  // been used.
  return "/proc/self/fd/" + std::to_string(handle);
#else
  (void)handle;
  return {};
#endif
}

// Asks for the least access the system offers: with O_PATH or O_SEARCH a directory that may be
// entered but not listed can still serve as the base of later openat calls, while the O_RDONLY
// fallback needs read permission too.
int openDirectory(int base, const char* path) {
#if EDGEWICK_HAVE_O_PATH
  return ::openat(base, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
#elif defined(O_SEARCH)
  return ::openat(base, path, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
  return ::openat(base, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

std::optional<bool> onProcFileSystem(int fd) {
#if EDGEWICK_HAVE_STATFS
  constexpr std::uint32_t kProcMagic = 0x9FA0;
  struct statfs fileSystem {};
  // Nothing, rather than false, when the question fails: "not /proc" and "cannot tell" stay apart
  // for the caller.
  if (::fstatfs(fd, &fileSystem) != 0) return std::nullopt;
  return fileSystemType(fileSystem) == kProcMagic;
#else
  (void)fd;
  errno = ENOTSUP;
  return std::nullopt;
#endif
}

// The result says whether the file system could be asked, and `free` carries the answer: a byte
// count on the four types named below, empty on others. Without statfs it is true with `free`
// empty, just as for an ordinary file system.
bool freeBytesIfCopyOnWrite(int fd, std::optional<unsigned long long>& free) {
  free.reset();
#if EDGEWICK_HAVE_STATFS
  constexpr std::uint32_t kBtrfsMagic = 0x9123683E;
  constexpr std::uint32_t kXfsMagic = 0x58465342;
  constexpr std::uint32_t kZfsMagic = 0x2FC12FC1;
  constexpr std::uint32_t kBcachefsMagic = 0xCA451A4E;
  struct statfs fileSystem {};
  if (::fstatfs(fd, &fileSystem) != 0) return false;
  const std::uint32_t type = fileSystemType(fileSystem);
  if (type != kBtrfsMagic && type != kXfsMagic && type != kZfsMagic && type != kBcachefsMagic) {
    return true;
  }
  // f_bavail leaves out blocks reserved for the superuser, which f_bfree would count.
  const auto blocks = static_cast<unsigned long long>(fileSystem.f_bavail);
  const auto blockSize = static_cast<unsigned long long>(fileSystem.f_frsize);
  // 1000 blocks of 4096 bytes give 4096000. A product too large for the type becomes the largest
  // value instead of wrapping to a small one, and the zero test keeps the division defined.
  free = blockSize != 0 && blocks > ~0ull / blockSize ? ~0ull : blocks * blockSize;
#else
  (void)fd;
#endif
  return true;
}

bool lockWholeFile(int fd) {
  // The zeroes count: l_start and l_len of 0 cover the file from its first byte to its end,
  // however far it grows, and the open file description locks require l_pid to be 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
#if EDGEWICK_HAVE_OFD_LOCKS
  // This lock belongs to the open file description, so it also holds off another open of the file
  // within the same process. The F_SETLKW lock belongs to the process, which loses it on closing
  // any descriptor of that file.
  constexpr int kCommand = F_OFD_SETLKW;
#else
  constexpr int kCommand = F_SETLKW;
#endif
  for (;;) {
    if (::fcntl(fd, kCommand, &lock) == 0) return true;
    // The call waits for the lock, and a signal can cut the wait short; that is no refusal, so it
    // waits again.
    if (errno != EINTR) return false;
  }
}

bool reserveSpace(int fd, off_t length) {
#if EDGEWICK_HAVE_FALLOCATE
  // KEEP_SIZE sets blocks aside without moving the end of the file, so unused space never reads as
  // trailing zeros.
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0;
#else
  (void)fd, (void)length;
  // Means only that nothing refused: no space is set aside here, and a later write may still find
  // the disk full.
  return true;
#endif
}

// Starts the disk on the range's dirty pages without waiting for them to be written. The result is
// dropped because this is only a head start; it makes nothing durable, which still takes an fsync.
void startWriteBack(int fd, off_t from, off_t length) {
#if EDGEWICK_HAVE_SYNC_FILE_RANGE
  ::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)length;
#endif
}

// True only when all `size` bytes are filled; after false the buffer may be partly written and
// must not be used.
bool randomBytes(unsigned char* buffer, std::size_t size) {
#if EDGEWICK_HAVE_GETRANDOM
  // A signal may interrupt it, a few times; a seccomp filter may refuse it for good (ENOSYS),
  // and /dev/urandom may still be there.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t got = ::getrandom(buffer, size, 0);
    if (got == static_cast<ssize_t>(size)) return true;
    // A short count leaves the loop as well as an error does; the device below then fills the
    // buffer again from its first byte.
    if (got >= 0 || errno != EINTR) break;
  }
#elif EDGEWICK_HAVE_ARC4RANDOM_BUF
  ::arc4random_buf(buffer, size);
  return true;
#endif
#if !EDGEWICK_HAVE_ARC4RANDOM_BUF || EDGEWICK_HAVE_GETRANDOM
  const Descriptor source{::open("/dev/urandom", O_RDONLY | O_CLOEXEC)};
  if (!source) return false;
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::read(source.get(), buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before the buffer is full is a failure too, or the rest would pass for
    // random.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

int openUnnamedFile(int directory) {
#if EDGEWICK_HAVE_O_TMPFILE
  // The file has no name and vanishes with its last descriptor, so an abandoned run leaves nothing
  // to clean up. Mode 0600 matters if it is later linked to a name.
  return ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
  (void)directory;
  // The error Linux gives for a file system without O_TMPFILE, so one check covers both cases.
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int renameExchange(int directory, const char* from, const char* to) {
#if EDGEWICK_HAVE_RENAMEAT2
  // Swaps the two names in one step, so neither is ever missing; both must exist.
  return ::renameat2(directory, from, directory, to, RENAME_EXCHANGE);
#else
  (void)directory, (void)from, (void)to;
  errno = ENOTSUP;
  return -1;
#endif
}

int renameNoReplace(int directory, const char* from, const char* to) {
#if EDGEWICK_HAVE_RENAMEAT2
  // Fails with EEXIST if `to` is taken. Test and rename are one step, leaving no gap in which
  // another process could create `to` and have it overwritten.
  return ::renameat2(directory, from, directory, to, RENAME_NOREPLACE);
#else
  (void)directory, (void)from, (void)to;
  errno = ENOTSUP;
  return -1;
#endif
}

// ENOTSUP comes from the stubs above, EINVAL from a file system that does not know the flag,
// ENOSYS from a kernel without the call.
bool renameUnsupported(int error) { return error == ENOTSUP || error == EINVAL || error == ENOSYS; }

unsigned cpusAvailable() {
#if EDGEWICK_HAVE_SCHED_GETAFFINITY
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs the caller may run on: 4 when pinned to 4 of 16. The call fails where the
  // kernel's mask is larger than cpu_set_t, and the count of online CPUs then stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // At least 1 on each path, so the result can serve as a worker count.
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

bool hasAttributeCalls() { return EDGEWICK_HAVE_LINUX_XATTR || EDGEWICK_HAVE_DARWIN_XATTR; }

std::optional<bool> hasExtendedAcl(int fd) {
#if EDGEWICK_HAVE_POSIX_ACL
  const acl_t acl = ::acl_get_fd(fd);
  if (acl == nullptr) {
    // A file system without ACLs gives a definite no; other errors leave the answer open.
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return false;
    return std::nullopt;
  }
  // The owner, the owning group and the others are the mode's own entries; any more is an ACL.
  int entries = 0;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    ++entries;
  }
  ::acl_free(acl);
  // Mode 0640 alone gives 3 entries and false; adding one named user brings that entry and a mask,
  // 5 in all, and true.
  return entries > 3;
#else
  (void)fd;
  return std::nullopt;
#endif
}

#if EDGEWICK_HAVE_LINUX_XATTR
// In this group a `size` of 0 asks how many bytes are needed, and a buffer too small fails with
// ERANGE.
ssize_t listAttributes(int fd, char* list, std::size_t size) {
  return ::flistxattr(fd, list, size);
}
ssize_t listAttributesByPath(const char* path, char* list, std::size_t size) {
  // Follows symbolic links, so a name from reopenName leads to the file itself; flistxattr does
  // not accept an O_PATH descriptor.
  return ::listxattr(path, list, size);
}
ssize_t getAttribute(int fd, const char* name, char* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
ssize_t getAttributeByPath(const char* path, const char* name, char* value, std::size_t size) {
  return ::getxattr(path, name, value, size);
}
int setAttribute(int fd, const char* name, const char* value, std::size_t size) {
  // Flags of 0 create the attribute or replace its value, whichever applies.
  return ::fsetxattr(fd, name, value, size, 0);
}
int removeAttribute(int fd, const char* name) { return ::fremovexattr(fd, name); }
bool noSuchAttribute(int error) { return error == ENODATA; }
#elif EDGEWICK_HAVE_DARWIN_XATTR
ssize_t listAttributes(int fd, char* list, std::size_t size) {
  return ::flistxattr(fd, list, size, 0);
}
ssize_t listAttributesByPath(const char* path, char* list, std::size_t size) {
  // XATTR_NOFOLLOW asks about a symbolic link itself, where the Linux call goes on to its target.
  return ::listxattr(path, list, size, XATTR_NOFOLLOW);
}
ssize_t getAttribute(int fd, const char* name, char* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size, 0, 0);
}
ssize_t getAttributeByPath(const char* path, const char* name, char* value, std::size_t size) {
  return ::getxattr(path, name, value, size, 0, XATTR_NOFOLLOW);
}
int setAttribute(int fd, const char* name, const char* value, std::size_t size) {
  return ::fsetxattr(fd, name, value, size, 0, 0);
}
int removeAttribute(int fd, const char* name) { return ::fremovexattr(fd, name, 0); }
// macOS reports a missing attribute as ENOATTR where Linux uses ENODATA; callers ask here instead
// of naming either.
bool noSuchAttribute(int error) { return error == ENOATTR; }
#else
// No extended attributes this build knows how to reach: as on a file system without them.
ssize_t listAttributes(int, char*, std::size_t) { return errno = ENOTSUP, -1; }
ssize_t listAttributesByPath(const char*, char*, std::size_t) { return errno = ENOTSUP, -1; }
ssize_t getAttribute(int, const char*, char*, std::size_t) { return errno = ENOTSUP, -1; }
ssize_t getAttributeByPath(const char*, const char*, char*, std::size_t) {
  return errno = ENOTSUP, -1;
}
int setAttribute(int, const char*, const char*, std::size_t) { return errno = ENOTSUP, -1; }
int removeAttribute(int, const char*) { return errno = ENOTSUP, -1; }
// The stubs above fail with ENOTSUP alone, so in this build each attribute counts as absent.
bool noSuchAttribute(int error) { return error == ENOTSUP; }
#endif

}  // namespace edgewick::io
