/*
 * Runs programs as child processes so that tests can check how they end, what they print and how
 * much memory they take. Captured runs go through one path: the argument and environment arrays
 * are built, the process forks, the child redirects its streams to files and execs, and the parent
 * waits and reads the files back. The public wrapper then takes the emulator's share off the
 * measured peak. Overlapping runs are instead started without waiting, and their caller polls
 * until each child has been reaped.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "fixtures.h"

namespace edgewick::test {

bool runningAsRoot() { return ::geteuid() == 0; }

TinyFileSystem::TinyFileSystem(const std::string& where, const std::string& options)
    : where_(where) {
  std::filesystem::create_directory(where_);
  // A refused mount does not throw: mounted_ stays false, and the destructor then has nothing to
  // unmount.
  mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TinyFileSystem::~TinyFileSystem() {
  if (mounted_) ::umount(where_.c_str());
}

namespace {

RunResult runMeasured(const std::vector<std::string>& arguments, bool asNobody,
                      const std::vector<std::string>& environment, const std::string& program);

// The peak of a small job of several bands, decoded, compressed on worker threads and written,
// and 8 MiB more: what the emulator holds grows with the code it has translated and the threads
// it runs, and a larger job goes through more code than the small one.
long emulatorKilobytes() {
  // Measured once, on the first call, and kept for the life of the process.
  static const long kilobytes = [] {
    if (emulator().empty()) return 0L;
    const TempDir dir;
    writePngFile(makeNoise(600, 600).get(), dir.file("in.png"));
    // Calls runMeasured, not runEdgewick, which would come back here while this static is still
    // being initialised.
    return runMeasured({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"}, false, {},
                       EDGEWICK_BINARY)
               .peakKilobytes +
           8 * 1024;
  }();
  return kilobytes;
}

}  // namespace

std::string emulator() {
  const char* name = std::getenv("EDGEWICK_EMULATED");
  return name == nullptr ? std::string{} : name;
}

RunResult runEdgewick(const std::vector<std::string>& arguments, bool asNobody,
                      const std::vector<std::string>& environment, const std::string& program) {
  RunResult result = runMeasured(arguments, asNobody, environment, program);
  // With a measured peak of 60000 and an emulator share of 48192, 11808 is reported; a peak below
  // the share gives 0, not a negative number.
  result.peakKilobytes = std::max(0L, result.peakKilobytes - emulatorKilobytes());
  return result;
}

namespace {

// The arrays execve takes: the program and `arguments`, this process's environment and
// `environment` added. Built before the fork, so that the child only execs.
class ExecArrays {
 public:
  ExecArrays(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment)
      : strings_(arguments), settings_(environment), program_(program) {
    // The arrays point into this object's own strings, so those must not change or move before
    // exec(). The inherited environment entries are borrowed from environ, not copied.
    argv_.push_back(program_.data());
    for (std::string& argument : strings_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    for (char** entry = environ; *entry != nullptr; ++entry) envp_.push_back(*entry);
    for (std::string& setting : settings_) envp_.push_back(setting.data());
    envp_.push_back(nullptr);
  }
  [[noreturn]] void exec() {
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> strings_;
  std::vector<std::string> settings_;
  std::string program_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

RunResult runMeasured(const std::vector<std::string>& arguments, bool asNobody,
                      const std::vector<std::string>& environment, const std::string& program) {
  // Output goes to files, not pipes, so the parent can simply wait: no pipe can fill up and block
  // the child. The directory lasts until both files have been read.
  const TempDir capture;
  const std::string outPath = capture.file("stdout");
  const std::string errPath = capture.file("stderr");
  ExecArrays exec(program, arguments, environment);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Opened before the change of user: the descriptors stay usable afterwards, though the files
    // are created with mode 0600.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::dup2(in, 0) < 0) {
      ::_exit(126);
    }
    // Groups go first, because after setuid the child no longer has the privilege to change them.
    if (asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    exec.exec();
  }
  int status = 0;
  struct rusage usage {};
  // Repeated because a signal can interrupt the wait; wait4 also gives this one child's resource
  // usage.
  while (::wait4(child, &status, 0, &usage) < 0) {
  }
  RunResult result;
  result.peakKilobytes = usage.ru_maxrss;
  // A child killed by a signal gives -1; 126 means its setup failed and 127 that the exec did.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::vector<unsigned char> out = readBytes(outPath);
  const std::vector<unsigned char> err = readBytes(errPath);
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  return result;
}

}  // namespace

pid_t startRun(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment) {
  ExecArrays exec(EDGEWICK_BINARY, arguments, environment);
  const pid_t child = ::fork();
  if (child == 0) {
    // Opened for reading and writing, so one descriptor serves all three streams.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
      ::_exit(126);
    }
    exec.exec();
  }
  return child;
}

std::optional<int> exitStatusIfEnded(pid_t child) {
  int status = 0;
  // While the child runs, waitpid returns 0. Once a status has been returned the child is reaped,
  // so a later call gives nothing.
  if (::waitpid(child, &status, WNOHANG) != child) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runArranged(const std::vector<std::string>& arguments, const std::function<void()>& arrange) {
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv{const_cast<char*>(EDGEWICK_BINARY)};
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    arrange();
    ::execv(EDGEWICK_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

BesideLibgd frameBesideLibgd(const std::string& input, const std::string& output,
                             const std::string& decoder) {
  return {runEdgewick({input, output, "9,9,9,0", "1"}), runEdgewick({input}, false, {}, decoder)};
}

}  // namespace edgewick::test
