#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace edgewick::test {

struct RunResult {
  int status = -1;  // exit status, or -1 if the process did not exit normally
  std::string out;
  std::string err;
  // The child's peak resident set size; under an emulator, less the emulator's own (see below).
  long peakKilobytes = 0;
};

// The emulator the tests run under, as scripts/check-arch names it in EDGEWICK_EMULATED
// (qemu-user for another CPU), or empty. Under it a process's resident set holds the emulator's
// code cache and tables besides the program's: runEdgewick takes off the peak of a small framing
// run and 8 MiB, which leaves the bounds some megabytes looser there than on the machine itself.
// Tests whose point is what the kernel sees of the process (its threads' signal masks, its address
// space) skip there, saying why.
std::string emulator();

// Runs the edgewick binary with `arguments`, capturing both streams. With `asNobody`, the child
// drops to the unprivileged user first (only possible when the tests run as root). `environment`
// holds NAME=VALUE settings added to the child's environment; `program` replaces the binary.
RunResult runEdgewick(const std::vector<std::string>& arguments, bool asNobody = false,
                      const std::vector<std::string>& environment = {},
                      const std::string& program = EDGEWICK_BINARY);

// Runs the edgewick binary with `arguments` and the descriptors the test has, after `arrange`
// has set them up in the child (after the fork, before the exec: closing, duplicating); its exit
// status, or -1 if it did not exit normally.
int runArranged(const std::vector<std::string>& arguments, const std::function<void()>& arrange);

// Starts the binary with `arguments` (and `environment` added), its standard streams on
// /dev/null; its process id, or -1. Runs meant to overlap are started so, one after another from
// one thread, rather than from threads of their own: under qemu-user a fork while the process's
// other threads run can leave the child hung on a lock the emulator held.
pid_t startRun(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {});
// The exit status of `child` once it has ended (-1 if it did not exit normally), reaping it;
// nothing while it runs.
std::optional<int> exitStatusIfEnded(pid_t child);

// A frame job on `input` into `output` beside libgd's own decode of `input` (`decoder`, the
// tests' libgd decoder), for holding the tool's status and words against libgd's.
struct BesideLibgd {
  RunResult own;
  RunResult libgd;
};
BesideLibgd frameBesideLibgd(const std::string& input, const std::string& output,
                             const std::string& decoder);

// Whether tests run as root, and so can drop to another user or mount file systems.
bool runningAsRoot();

constexpr unsigned kNobody = 65534;

// A small tmpfs mounted at `where` with the given mount options (size=, nr_inodes=) for the
// test's lifetime, to run out of space or inodes on. Needs root; mounted() says whether it took.
class TinyFileSystem {
 public:
  TinyFileSystem(const std::string& where, const std::string& options);
  ~TinyFileSystem();
  TinyFileSystem(const TinyFileSystem&) = delete;
  TinyFileSystem& operator=(const TinyFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

}  // namespace edgewick::test
