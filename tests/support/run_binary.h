#pragma once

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

// Whether tests run as root, and so can drop to another user or mount file systems.
bool runningAsRoot();

constexpr unsigned kNobody = 65534;

}  // namespace edgewick::test
