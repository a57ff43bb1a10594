#pragma once

#include <functional>
#include <string>
#include <vector>

namespace edgewick::test {

struct RunResult {
  int status = -1;  // exit status, or -1 if the process did not exit normally
  std::string out;
  std::string err;
  long peakKilobytes = 0;  // the child's peak resident set size
};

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
