/* Preloaded into the tool by the fault-injection tests: fails the Nth call of one libc function
 * with a chosen errno, and can report how often each function was called.
 *   EDGEWICK_FAULT_FUNCTION  the function to fail (one of kNames)
 *   EDGEWICK_FAULT_AT        which call fails, counting from 1
 *   EDGEWICK_FAULT_ERRNO     the errno it fails with
 *   EDGEWICK_FAULT_ALSO      a second fault, as "function:call:errno"
 *   EDGEWICK_FAULT_SHORT     when set, fwrite writes half of what it is given instead; so does
 *                            pwrite, and the pwrite after it fails, as on a disk filling up
 *   EDGEWICK_FAULT_COUNTS    a file to write "name count" lines to at exit
 *   EDGEWICK_FAULT_NO_TEMPORARY  an errno with which every creation of a .edgewick- file beside
 *                            the output fails (spills, .edgewick-spill-, are made elsewhere),
 *                            as in a directory the user may not create files in
 *   EDGEWICK_FAULT_NO_TMPFILE  when set, every open with O_TMPFILE fails with EOPNOTSUPP, as
 *                            on a file system without unnamed files
 *   EDGEWICK_FAULT_NO_SPILL  an errno with which every spill file's creation fails (O_TMPFILE,
 *                            and .edgewick-spill- names), as on a read-only root (EROFS) or a
 *                            full one (ENOSPC)
 *   EDGEWICK_FAULT_NO_EXCHANGE  when set, renameat2 with any flag fails with EINVAL, as on a
 *                            file system or kernel without RENAME_EXCHANGE (FUSE, NFS)
 *   EDGEWICK_FAULT_NO_RANDOM  an errno with which every getrandom fails (EINTR for a signal
 *                            each time, ENOSYS for a seccomp filter), /dev/urandom missing too
 *   EDGEWICK_FAULT_CPUS      a number of CPUs the tool is to see, whatever the machine or its
 *                            cgroup gives it: sched_getaffinity and sysconf report that many,
 *                            and /proc/self/cgroup is not there, so that a test can have the
 *                            workers it needs on a machine of one CPU
 *   EDGEWICK_FAULT_MEMORY    a memory cgroup's room in bytes: /proc/self/cgroup names a cgroup
 *                            whose memory.max is that and memory.current 0, as in a container
 *                            run with a memory limit
 *   EDGEWICK_FAULT_PAUSE     a file to create once the first pwrite has written half of what it
 *                            was given; it then waits 300 ms, so that a test can act while an
 *                            in-place write is half done
 *   EDGEWICK_FAULT_PAUSE_IN  "renameat", "stat", "fsync" or "write": pause likewise right after
 *                            the first such call instead, so that a test can act just after the
 *                            rename, between the first two looks at the output, or between
 *                            the temporary's sync and its rename, or during a write through
 *                            a descriptor
 * glibc's stdio calls its own internal write, so stream calls are failed at the stream call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

enum {
  kOpen,
  kOpenat,
  kStat,
  kFstatat,
  kReadlinkat,
  kFaccessat,
  kGetrandom,
  kFdopen,
  kFwrite,
  kFflush,
  kFsync,
  kFchmod,
  kFclose,
  kRenameat,
  kMalloc,
  kFcntl,
  kPread,
  kFstatfs,
  kFallocate,
  kPwrite,
  kFtruncate,
  kClose,
  kFlistxattr,
  kFsetxattr,
  kListxattr,
  kUnlinkat,
  kPthreadCreate,
  kWrite,
  kLinkat,
  kFunctions
};
static const char* const kNames[kFunctions] = {
    "open",     "openat",    "stat",      "fstatat",  "readlinkat", "faccessat", "getrandom",
    "fdopen",   "fwrite",    "fflush",    "fsync",    "fchmod",     "fclose",    "renameat",
    "malloc",   "fcntl",     "pread",     "fstatfs",  "fallocate",  "pwrite",    "ftruncate",
    "close",    "flistxattr", "fsetxattr", "listxattr",  "unlinkat",  "pthread_create",
    "write",    "linkat"};

static int configured;
static int target = -1;
static unsigned long failAt;
static int failErrno = EIO;
static int shortWrite;
static int noTemporary;
static int noUnnamedFiles;
static int noRandom;
static const char* memoryRoom;
static int noExchange;
static int seenCpus;
static int noSpill;
static const char* pauseFile;
static int pauseIn = kPwrite;
static int alsoTarget = -1;
static unsigned long alsoAt;
static int alsoErrno = EIO;
static unsigned long calls[kFunctions];

static int functionNamed(const char* name, size_t length) {
  for (int i = 0; i < kFunctions; ++i) {
    if (strlen(kNames[i]) == length && strncmp(name, kNames[i], length) == 0) return i;
  }
  return -1;
}

/* Read when the library is loaded. Reading it at the first call instead goes wrong under
 * AddressSanitizer, whose start-up allocates before getenv can see the environment. */
__attribute__((constructor)) static void configure(void) {
  const char* name = getenv("EDGEWICK_FAULT_FUNCTION");
  const char* at = getenv("EDGEWICK_FAULT_AT");
  const char* error = getenv("EDGEWICK_FAULT_ERRNO");
  for (int i = 0; name && i < kFunctions; ++i) {
    if (strcmp(name, kNames[i]) == 0) target = i;
  }
  if (at) failAt = strtoul(at, NULL, 10);
  if (error) failErrno = atoi(error);
  shortWrite = getenv("EDGEWICK_FAULT_SHORT") != NULL;
  const char* temporary = getenv("EDGEWICK_FAULT_NO_TEMPORARY");
  if (temporary) noTemporary = atoi(temporary);
  noUnnamedFiles = getenv("EDGEWICK_FAULT_NO_TMPFILE") != NULL;
  const char* random = getenv("EDGEWICK_FAULT_NO_RANDOM");
  if (random) noRandom = atoi(random);
  noExchange = getenv("EDGEWICK_FAULT_NO_EXCHANGE") != NULL;
  memoryRoom = getenv("EDGEWICK_FAULT_MEMORY");
  const char* spill = getenv("EDGEWICK_FAULT_NO_SPILL");
  if (spill) noSpill = atoi(spill);
  const char* cpus = getenv("EDGEWICK_FAULT_CPUS");
  if (cpus) seenCpus = atoi(cpus);
  pauseFile = getenv("EDGEWICK_FAULT_PAUSE");
  const char* pauseName = getenv("EDGEWICK_FAULT_PAUSE_IN");
  if (pauseName) pauseIn = functionNamed(pauseName, strlen(pauseName));
  const char* also = getenv("EDGEWICK_FAULT_ALSO");
  const char* colon = also ? strchr(also, ':') : NULL;
  if (colon) {
    alsoTarget = functionNamed(also, (size_t)(colon - also));
    char* rest = NULL;
    alsoAt = strtoul(colon + 1, &rest, 10);
    if (rest && *rest == ':') alsoErrno = atoi(rest + 1);
  }
  configured = 1;
}

/* Counts the call; true when this is the one to fail (errno is then set). */
static int failsNow(int function) {
  if (!configured) return 0;
  const unsigned long call = __atomic_add_fetch(&calls[function], 1, __ATOMIC_RELAXED);
  if (function == alsoTarget && call == alsoAt) {
    errno = alsoErrno;
    return 1;
  }
  if (function != target || call != failAt) return 0;
  errno = failErrno;
  return 1;
}

/* Tells the test that the moment has come, then gives it 300 ms to act. Straight to the kernel,
 * so that pausing calls nothing that is counted. */
static void pauseOnce(int function) {
  static int paused;
  if (!pauseFile || function != pauseIn || paused) return;
  paused = 1;
  syscall(SYS_close, syscall(SYS_openat, AT_FDCWD, pauseFile, O_WRONLY | O_CREAT, 0600));
  const struct timespec wait = {0, 300 * 1000 * 1000};
  syscall(SYS_nanosleep, &wait, NULL);
}

#define REAL_NAMED(name, symbol)        \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, symbol)
#define REAL(name) REAL_NAMED(name, #name)
/* With 64-bit file offsets glibc's headers give the functions that take an offset or a struct
 * holding one the names of their 64-bit twins (open64, pwrite64, stat64...): the definitions
 * below get those names, which are what the tool calls, and the next library's function must be
 * asked for by the same name. On a 32-bit system the plain name is the one with 32-bit offsets. */
#ifdef __USE_FILE_OFFSET64
#define REAL_LARGE(name) REAL_NAMED(name, #name "64")
#else
#define REAL_LARGE(name) REAL(name)
#endif

/* Under AddressSanitizer its own allocator is the real one; calling it directly keeps dlsym out
 * of its start-up. Elsewhere dlsym may allocate before the real malloc is known; such memory
 * comes from here. */
extern void* __interceptor_malloc(size_t) __attribute__((weak));
extern void __interceptor_free(void*) __attribute__((weak));
static char bootstrap[1 << 16];
static size_t bootstrapUsed;
static int resolvingMalloc;

void* malloc(size_t size) {
  static void* (*real_malloc)(size_t);
  if (__interceptor_malloc) real_malloc = __interceptor_malloc;
  if (!real_malloc) {
    if (resolvingMalloc) {
      void* memory = bootstrap + bootstrapUsed;
      bootstrapUsed += (size + 15) & ~(size_t)15;
      return bootstrapUsed <= sizeof bootstrap ? memory : NULL;
    }
    resolvingMalloc = 1;
    real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    resolvingMalloc = 0;
  }
  if (failsNow(kMalloc)) return NULL;
  return real_malloc(size);
}

void free(void* memory) {
  if (__interceptor_free) {
    __interceptor_free(memory);
    return;
  }
  REAL(free);
  if ((char*)memory >= bootstrap && (char*)memory < bootstrap + sizeof bootstrap) return;
  real_free(memory);
}

/* The mode that open and openat take only along with O_CREAT or O_TMPFILE. */
#define MODE_ARGUMENT(flags, mode)             \
  do {                                         \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {   \
      va_list arguments;                       \
      va_start(arguments, flags);              \
      (mode) = va_arg(arguments, mode_t);      \
      va_end(arguments);                       \
    }                                          \
  } while (0)

/* A file of the stand-in cgroup, read from a pipe: what the tool reads of it, straight to the
 * kernel so that nothing is counted. -2 where `path` is none of its files. */
static int memoryCgroupFile(const char* path) {
  static const char kCgroup[] = "/sys/fs/cgroup/edgewick-limited/";
  const char* text = NULL;
  char room[32];
  if (strcmp(path, "/proc/self/cgroup") == 0) {
    text = "0::/edgewick-limited\n";
  } else if (strncmp(path, kCgroup, sizeof kCgroup - 1) == 0) {
    const char* name = path + sizeof kCgroup - 1;
    if (strcmp(name, "memory.max") == 0) {
      snprintf(room, sizeof room, "%s\n", memoryRoom);
      text = room;
    } else if (strcmp(name, "memory.current") == 0) {
      text = "0\n";
    } else {
      errno = ENOENT;
      return -1;
    }
  } else {
    return -2;
  }
  int ends[2];
  if (syscall(SYS_pipe2, ends, O_CLOEXEC) != 0) return -1;
  syscall(SYS_write, ends[1], text, strlen(text));
  syscall(SYS_close, ends[1]);
  return ends[0];
}

int open(const char* path, int flags, ...) {
  REAL_LARGE(open);
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  if (failsNow(kOpen)) return -1;
  if (memoryRoom) {
    const int served = memoryCgroupFile(path);
    if (served != -2) return served;
  }
  if (seenCpus > 0 && strcmp(path, "/proc/self/cgroup") == 0) {
    errno = ENOENT;
    return -1;
  }
  if (noUnnamedFiles && (flags & __O_TMPFILE) == __O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (noRandom && strcmp(path, "/dev/urandom") == 0) {
    errno = ENOENT;
    return -1;
  }
  return real_open(path, flags, mode);
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  REAL(sched_getaffinity);
  const int result = real_sched_getaffinity(pid, size, set);
  if (result != 0 || seenCpus <= 0) return result;
  CPU_ZERO_S(size, set);
  for (int cpu = 0; cpu < seenCpus && (size_t)cpu < size * 8; ++cpu) CPU_SET_S(cpu, size, set);
  return 0;
}

long sysconf(int name) {
  REAL(sysconf);
  if (seenCpus > 0 && name == _SC_NPROCESSORS_ONLN) return seenCpus;
  return real_sysconf(name);
}

int stat(const char* path, struct stat* status) {
  REAL_LARGE(stat);
  if (failsNow(kStat)) return -1;
  const int result = real_stat(path, status);
  pauseOnce(kStat);
  return result;
}

static const char* baseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int openat(int directory, const char* path, int flags, ...) {
  REAL_LARGE(openat);
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  if (failsNow(kOpenat)) return -1;
  if (noSpill && ((flags & __O_TMPFILE) == __O_TMPFILE ||
                  ((flags & O_CREAT) && strncmp(baseName(path), ".edgewick-spill-", 16) == 0))) {
    errno = noSpill;
    return -1;
  }
  if (noTemporary && (flags & O_CREAT) && strncmp(baseName(path), ".edgewick-", 10) == 0 &&
      strncmp(baseName(path), ".edgewick-spill-", 16) != 0) {
    errno = noTemporary;
    return -1;
  }
  return real_openat(directory, path, flags, mode);
}

int fstatat(int directory, const char* path, struct stat* status, int flags) {
  REAL_LARGE(fstatat);
  if (failsNow(kFstatat)) return -1;
  return real_fstatat(directory, path, status, flags);
}

ssize_t readlinkat(int directory, const char* path, char* buffer, size_t size) {
  REAL(readlinkat);
  if (failsNow(kReadlinkat)) return -1;
  return real_readlinkat(directory, path, buffer, size);
}

int faccessat(int directory, const char* path, int mode, int flags) {
  REAL(faccessat);
  if (failsNow(kFaccessat)) return -1;
  return real_faccessat(directory, path, mode, flags);
}

ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
  REAL(getrandom);
  if (failsNow(kGetrandom)) return -1;
  if (noRandom) {
    errno = noRandom;
    return -1;
  }
  return real_getrandom(buffer, size, flags);
}

FILE* fdopen(int descriptor, const char* mode) {
  REAL(fdopen);
  if (failsNow(kFdopen)) return NULL;
  return real_fdopen(descriptor, mode);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  REAL(fwrite);
  if (failsNow(kFwrite)) {
    if (!shortWrite || count < 2) return 0;
    return real_fwrite(data, size, count / 2, stream);
  }
  return real_fwrite(data, size, count, stream);
}

int fflush(FILE* stream) {
  REAL(fflush);
  if (failsNow(kFflush)) return EOF;
  return real_fflush(stream);
}

int fsync(int descriptor) {
  REAL(fsync);
  if (failsNow(kFsync)) return -1;
  const int result = real_fsync(descriptor);
  pauseOnce(kFsync);
  return result;
}

int fchmod(int descriptor, mode_t mode) {
  REAL(fchmod);
  if (failsNow(kFchmod)) return -1;
  return real_fchmod(descriptor, mode);
}

int fclose(FILE* stream) {
  REAL(fclose);
  if (failsNow(kFclose)) return EOF;
  return real_fclose(stream);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  REAL(renameat);
  if (failsNow(kRenameat)) return -1;
  const int result = real_renameat(fromDirectory, from, toDirectory, to);
  pauseOnce(kRenameat);
  return result;
}

ssize_t write(int descriptor, const void* data, size_t size) {
  REAL(write);
  if (failsNow(kWrite)) return -1;
  const ssize_t result = real_write(descriptor, data, size);
  pauseOnce(kWrite);
  return result;
}

/* renameat2 counts as renameat: both are "the rename" to the tests. */
int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned flags) {
  REAL(renameat2);
  if (noExchange && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  if (failsNow(kRenameat)) return -1;
  const int result = real_renameat2(fromDirectory, from, toDirectory, to, flags);
  pauseOnce(kRenameat);
  return result;
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
  REAL(linkat);
  if (failsNow(kLinkat)) return -1;
  return real_linkat(fromDirectory, from, toDirectory, to, flags);
}

int fcntl(int descriptor, int command, ...) {
  REAL_LARGE(fcntl);
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (failsNow(kFcntl)) return -1;
  return real_fcntl(descriptor, command, argument);
}

ssize_t pread(int descriptor, void* buffer, size_t size, off_t offset) {
  REAL_LARGE(pread);
  if (failsNow(kPread)) return -1;
  return real_pread(descriptor, buffer, size, offset);
}

int fstatfs(int descriptor, struct statfs* status) {
  REAL_LARGE(fstatfs);
  if (failsNow(kFstatfs)) return -1;
  return real_fstatfs(descriptor, status);
}

int fallocate(int descriptor, int mode, off_t offset, off_t length) {
  REAL_LARGE(fallocate);
  if (failsNow(kFallocate)) return -1;
  return real_fallocate(descriptor, mode, offset, length);
}

ssize_t pwrite(int descriptor, const void* data, size_t size, off_t offset) {
  REAL_LARGE(pwrite);
  static int paused;
  if (pauseFile && pauseIn == kPwrite && !paused && size >= 2) {
    paused = 1;
    const ssize_t written = real_pwrite(descriptor, data, size / 2, offset);
    pauseOnce(kPwrite);
    return written;
  }
  static int afterShort;
  if (failsNow(kPwrite)) {
    if (!shortWrite || size < 2) return -1;
    afterShort = 1;
    return real_pwrite(descriptor, data, size / 2, offset);
  }
  if (afterShort) {
    afterShort = 0;
    errno = failErrno;
    return -1;
  }
  return real_pwrite(descriptor, data, size, offset);
}

int ftruncate(int descriptor, off_t length) {
  REAL_LARGE(ftruncate);
  if (failsNow(kFtruncate)) return -1;
  return real_ftruncate(descriptor, length);
}

/* The descriptor is closed all the same, as Linux does whatever close reports. */
int close(int descriptor) {
  REAL(close);
  const int failing = failsNow(kClose);
  const int error = errno;
  const int result = real_close(descriptor);
  if (!failing) return result;
  errno = error;
  return -1;
}

ssize_t flistxattr(int descriptor, char* list, size_t size) {
  REAL(flistxattr);
  if (failsNow(kFlistxattr)) return -1;
  return real_flistxattr(descriptor, list, size);
}

int fsetxattr(int descriptor, const char* name, const void* value, size_t size, int flags) {
  REAL(fsetxattr);
  if (failsNow(kFsetxattr)) return -1;
  return real_fsetxattr(descriptor, name, value, size, flags);
}

ssize_t listxattr(const char* path, char* list, size_t size) {
  REAL(listxattr);
  if (failsNow(kListxattr)) return -1;
  return real_listxattr(path, list, size);
}

int unlinkat(int directory, const char* path, int flags) {
  REAL(unlinkat);
  if (failsNow(kUnlinkat)) return -1;
  return real_unlinkat(directory, path, flags);
}

/* Fails as pthread_create does: with the error as its result. */
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  REAL(pthread_create);
  if (failsNow(kPthreadCreate)) return errno;
  return real_pthread_create(thread, attributes, start, argument);
}

__attribute__((destructor)) static void reportCounts(void) {
  const char* path = getenv("EDGEWICK_FAULT_COUNTS");
  if (!path) return;
  /* Straight to the kernel, so that reporting counts nothing. */
  const int out = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) return;
  for (int i = 0; i < kFunctions; ++i) {
    char line[64];
    const int length = snprintf(line, sizeof line, "%s %lu\n", kNames[i], calls[i]);
    if (length > 0) syscall(SYS_write, out, line, (size_t)length);
  }
  syscall(SYS_close, out);
}
