#include "io/cpu_budget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fixtures.h"

namespace edgewick {
namespace {

namespace fs = std::filesystem;

TEST(CpuBudget, TheTightestQuotaOnTheWayUpToTheRootHolds) {
  const test::TempDir dir;
  const auto write = [&dir](const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    std::ofstream(dir.file(name)) << text;
  };
  write("proc-cgroup", "1:cpu:/ignored\n0::/system.slice/job.service\n");
  const std::string root = dir.file("cgroup");
  const std::string procCgroup = dir.file("proc-cgroup");

  struct Case {
    const char* slice;    // the parent's cpu.max, empty for none
    const char* service;  // the process's own cgroup's cpu.max
    unsigned expected;
  };
  const Case cases[] = {
      {"", "max 100000\n", 0},
      {"", "200000 100000\n", 2},
      {"", "150000 100000\n", 2},  // 1.5 CPUs keep 2 workers busy
      {"", "50000 100000\n", 1},
      {"300000 100000\n", "max 100000\n", 3},
      {"300000 100000\n", "800000 100000\n", 3},
      {"", "garbage\n", 0},
      {"", "150000\n", 0},  // no period
      {"", "99999999999999999999999 100000\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.slice} + " / " + c.service);
    fs::remove_all(root);
    write("cgroup/system.slice/job.service/cpu.max", c.service);
    if (*c.slice) write("cgroup/system.slice/cpu.max", c.slice);
    EXPECT_EQ(io::cgroupCpuLimit(procCgroup, root), c.expected);
    const unsigned usable = io::usableCpus(procCgroup, root);
    EXPECT_GE(usable, 1u);
    if (c.expected != 0) {
      EXPECT_LE(usable, c.expected);
    }
  }
  EXPECT_EQ(io::cgroupCpuLimit(dir.file("no-such-file"), root), 0u);
}

}  // namespace
}  // namespace edgewick
