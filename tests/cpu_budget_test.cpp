/*
 * Checks the CPU limit read from cgroup files in two ways: against a made-up tree in a temporary
 * directory, and against a real quota set by the kernel. The first test rewrites the tree for each
 * table row and passes its paths to the functions directly, so it needs no privileges. The second
 * makes a cgroup, starts a probe program inside it and reads back the count the probe prints. It
 * skips itself where the machine refuses any of those steps.
 */
#include "io/cpu_budget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace edgewick {
namespace {

namespace fs = std::filesystem;

TEST(CpuBudget, TheTightestQuotaOnTheWayUpToTheRootHolds) {
  const test::TempDir dir;
  // The stream is a temporary, so it is closed and its text flushed before the call returns, and
  // the reader under test sees the whole file.
  const auto write = [&dir](const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    std::ofstream(dir.file(name)) << text;
  };
  const std::string root = dir.file("cgroup");
  const std::string procCgroup = dir.file("proc-cgroup");
  // The first line is a decoy: no case puts files under its path, so the limit has to come from
  // the `0::` line.
  const std::string v2 = "1:cpu:/ignored\n0::/system.slice/job.service\n";
  const std::string v1 = "12:memory:/x\n4:cpu,cpuacct:/system.slice/job.service\n0::/\n";

  struct File {
    const char* name;  // under the cgroup root
    const char* text;
  };
  struct Case {
    const char* what;
    std::string cgroups;  // /proc/self/cgroup
    std::vector<File> files;
    // Zero stands for no limit. Otherwise it is quota over period rounded up, the smallest along
    // the path: 150000 / 100000 gives 2, and a parent's 3 beats a child's 800000 / 100000 = 8.
    unsigned expected;
  };
  const std::string own = "system.slice/job.service/";
  const Case cases[] = {
      {"v2, no limit", v2, {{"system.slice/job.service/cpu.max", "max 100000\n"}}, 0},
      {"v2, 2 CPUs", v2, {{"system.slice/job.service/cpu.max", "200000 100000\n"}}, 2},
      {"v2, 1.5 CPUs keep 2 busy",
       v2,
       {{"system.slice/job.service/cpu.max", "150000 100000\n"}},
       2},
      {"v2, half a CPU", v2, {{"system.slice/job.service/cpu.max", "50000 100000\n"}}, 1},
      {"v2, the parent's",
       v2,
       {{"system.slice/cpu.max", "300000 100000\n"},
        {"system.slice/job.service/cpu.max", "max 100000\n"}},
       3},
      {"v2, the tighter",
       v2,
       {{"system.slice/cpu.max", "300000 100000\n"},
        {"system.slice/job.service/cpu.max", "800000 100000\n"}},
       3},
      {"v2, unreadable text", v2, {{"system.slice/job.service/cpu.max", "garbage\n"}}, 0},
      {"v2, no period", v2, {{"system.slice/job.service/cpu.max", "150000\n"}}, 0},
      {"v2, too large",
       v2,
       {{"system.slice/job.service/cpu.max", "99999999999999999999999 100000\n"}},
       0},
      // A container with a cgroup namespace of its own: its cgroup is the root.
      {"v2, the root itself", "0::/\n", {{"cpu.max", "200000 100000\n"}}, 2},
      // Without one: the path is the host's, and only the root is the container's.
      {"v2, a host path not mounted", "0::/docker/abc\n", {{"cpu.max", "300000 100000\n"}}, 3},
      {"v1, 2 CPUs",
       v1,
       {{"cpu,cpuacct/system.slice/job.service/cpu.cfs_quota_us", "200000\n"},
        {"cpu,cpuacct/system.slice/job.service/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, no limit",
       v1,
       {{"cpu,cpuacct/system.slice/job.service/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/system.slice/job.service/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1, at the root, mounted as cpu",
       "3:cpu:/docker/abc\n",
       {{"cpu/cpu.cfs_quota_us", "150000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 and v2 both, the tighter",
       v1,
       {{"cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
        {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"cpu.max", "100000 100000\n"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A quota file left from the previous case would otherwise tighten this one.
    fs::remove_all(root);
    fs::create_directories(root);
    write("proc-cgroup", c.cgroups);
    for (const File& file : c.files) write(std::string("cgroup/") + file.name, file.text);
    EXPECT_EQ(io::cgroupCpuLimit(procCgroup, root), c.expected);
    // This count may also depend on the machine running the test, so it is only bounded, not
    // compared exactly.
    const unsigned usable = io::usableCpus(procCgroup, root);
    EXPECT_GE(usable, 1u);
    if (c.expected != 0) {
      EXPECT_LE(usable, c.expected);
    }
  }
  // The root still holds the last case's quota of one CPU, yet without the process's cgroup file
  // the answer is no limit.
  EXPECT_EQ(io::cgroupCpuLimit(dir.file("no-such-file"), root), 0u);
}

// Where the machine allows a real quota (root, a cgroup v1 cpu hierarchy, or v2 with the cpu
// controller delegated): a cgroup of the test's own with a quota of 2 CPUs, and the budget as a
// process inside it reckons it.
TEST(CpuBudget, ARealQuotaIsSeen) {
  std::string group;
  std::string quota;
  for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    const std::string dir = std::string(mount) + "/edgewick-test-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) == 0) {
      group = dir;
      quota = "echo 200000 > " + dir + "/cpu.cfs_quota_us && echo 100000 > " + dir +
              "/cpu.cfs_period_us";
      break;
    }
  }
  if (group.empty()) {
    const std::string dir = "/sys/fs/cgroup/edgewick-test-" + std::to_string(::getpid());
    // That file exists only where cgroup v2 is mounted here; without the check, mkdir could make a
    // directory that is no v2 cgroup.
    if (::access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0 &&
        ::mkdir(dir.c_str(), 0755) == 0) {
      group = dir;
      quota = "echo '200000 100000' > " + dir + "/cpu.max";
    }
  }
  if (group.empty()) GTEST_SKIP() << "cannot make a cgroup here (not root, or no cpu controller)";
  const test::TempDir out;
  // The single quotes leave `$$` to the inner shell, which enters its own pid; exec keeps that
  // pid, so the probe runs under the quota.
  const std::string run = quota + " && sh -c 'echo $$ > " + group + "/cgroup.procs && exec " +
                          EDGEWICK_CPU_BUDGET_PROBE + "' > " + out.file("cpus");
  const int status = std::system(run.c_str());
  ::rmdir(group.c_str());
  if (status != 0) GTEST_SKIP() << "cannot set a quota or join the cgroup here";
  std::ifstream in(out.file("cpus"));
  // Stays 0 if the probe printed nothing, which fails the lower bound below.
  unsigned cpus = 0;
  in >> cpus;
  EXPECT_GE(cpus, 1u);
  // Not an exact 2, since a machine with one CPU rightly reports 1.
  EXPECT_LE(cpus, 2u);
}

}  // namespace
}  // namespace edgewick
