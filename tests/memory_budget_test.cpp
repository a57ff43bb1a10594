// What a memory cgroup leaves the process, read as the CPU quota is: the tightest room on the way
// up to the root, for cgroup v2 and v1; and what the machine has available.
#include "io/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace edgewick {
namespace {

namespace fs = std::filesystem;

TEST(MemoryBudget, TheTightestRoomOnTheWayUpToTheRootHolds) {
  const test::TempDir dir;
  const auto write = [&dir](const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    std::ofstream(dir.file(name)) << text;
  };
  const std::string v2 = "0::/job.slice/run.scope\n";
  const std::string v1 = "9:memory:/job.slice/run.scope\n4:cpu,cpuacct:/\n";
  struct File {
    const char* name;  // under the cgroup root
    const char* text;
  };
  struct Case {
    const char* what;
    std::string cgroups;
    std::vector<File> files;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"v2, no limit", v2, {{"job.slice/run.scope/memory.max", "max\n"}}, std::nullopt},
      {"v2, max less current",
       v2,
       {{"job.slice/run.scope/memory.max", "67108864\n"},
        {"job.slice/run.scope/memory.current", "16777216\n"}},
       50331648},
      {"v2, high below max",
       v2,
       {{"job.slice/run.scope/memory.max", "67108864\n"},
        {"job.slice/run.scope/memory.high", "33554432\n"},
        {"job.slice/run.scope/memory.current", "1048576\n"}},
       32505856},
      {"v2, the parent's, tighter",
       v2,
       {{"job.slice/memory.max", "20000000\n"},
        {"job.slice/memory.current", "5000000\n"},
        {"job.slice/run.scope/memory.max", "67108864\n"},
        {"job.slice/run.scope/memory.current", "1000000\n"}},
       15000000},
      {"v2, more used than allowed",
       v2,
       {{"job.slice/run.scope/memory.max", "1000\n"},
        {"job.slice/run.scope/memory.current", "5000\n"}},
       0},
      {"v1, limit less usage",
       v1,
       {{"memory/job.slice/run.scope/memory.limit_in_bytes", "67108864\n"},
        {"memory/job.slice/run.scope/memory.usage_in_bytes", "4194304\n"}},
       62914560},
      {"v2, the inactive page cache is the kernel's to reclaim",
       v2,
       {{"job.slice/run.scope/memory.max", "67108864\n"},
        {"job.slice/run.scope/memory.current", "50331648\n"},
        {"job.slice/run.scope/memory.stat", "anon 4194304\ninactive_file 33554432\n"}},
       50331648},
      {"v1, total_inactive_file likewise",
       v1,
       {{"memory/job.slice/run.scope/memory.limit_in_bytes", "67108864\n"},
        {"memory/job.slice/run.scope/memory.usage_in_bytes", "50331648\n"},
        {"memory/job.slice/run.scope/memory.stat",
         "inactive_file 1\ntotal_inactive_file 33554432\n"}},
       50331648},
      {"no memory hierarchy", "4:cpu,cpuacct:/\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.file("cgroup"));
    for (const File& file : c.files) write(std::string{"cgroup/"} + file.name, file.text);
    write("proc-cgroup", c.cgroups);
    EXPECT_EQ(io::cgroupMemoryRoom(dir.file("proc-cgroup"), dir.file("cgroup")), c.expected);
  }

  write("meminfo", "MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:   2048 kB\n");
  EXPECT_EQ(io::availableMemory(dir.file("meminfo")), std::uint64_t{2048} * 1024);
  // The spill's share: half of the least of the machine's and the cgroup's, less what the rest
  // of the run may take (64 MiB); nothing where that leaves nothing.
  write("meminfo", "MemAvailable:   1048576 kB\n");
  write("cgroup/job.slice/run.scope/memory.max", "167772160\n");
  write("proc-cgroup", v2);
  EXPECT_EQ(io::memoryForSpills(dir.file("proc-cgroup"), dir.file("cgroup"), dir.file("meminfo")),
            std::uint64_t{48} << 20);
  write("cgroup/job.slice/run.scope/memory.max", "1048576\n");
  EXPECT_EQ(io::memoryForSpills(dir.file("proc-cgroup"), dir.file("cgroup"), dir.file("meminfo")),
            0u);
  // Where pointers have 32 bits, the address space bounds it whatever the machine has.
  write("meminfo", "MemAvailable:   1073741824 kB\n");
  write("proc-cgroup", "4:cpu,cpuacct:/\n");
  const std::uint64_t share =
      io::memoryForSpills(dir.file("proc-cgroup"), dir.file("cgroup"), dir.file("meminfo"));
  if (sizeof(void*) < 8) {
    EXPECT_LT(share, std::uint64_t{3} << 29);
  } else {
    EXPECT_GT(share, std::uint64_t{1} << 30);
  }
}

}  // namespace
}  // namespace edgewick
