// Bytes a run must hold whole (an image going to a pipe, held until its input has proved good)
// go to a file past a few MiB. Where no file can be made anywhere, as in a read-only container,
// memory holds them; where a place is there but full, the run fails cleanly.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

TEST(SpillPlaces, NoFileAnywhereMeansMemoryAndAFullPlaceMeansFailure) {
  const test::TempDir dir;
  test::writePngFile(test::makeNoise(1400, 1000).get(), dir.file("in.png"));
  const std::vector<std::string> arguments = {dir.file("in.png"), "/dev/stdout", "9,9,9,0", "3"};
  const test::RunResult plain = test::runEdgewick(arguments);
  ASSERT_EQ(plain.status, 0);
  ASSERT_GT(plain.out.size(), std::size_t{4} << 20) << "the image must be past what memory holds";
  const std::string preload = std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY;
  const std::string sanitizer = "ASAN_OPTIONS=verify_asan_link_order=0";

  const test::RunResult readOnly = test::runEdgewick(
      arguments, false, {preload, sanitizer, "EDGEWICK_FAULT_NO_SPILL=" + std::to_string(EROFS)});
  EXPECT_EQ(readOnly.status, 0);
  EXPECT_TRUE(readOnly.out == plain.out) << "a read-only root gave other bytes";

  const test::RunResult full = test::runEdgewick(
      arguments, false, {preload, sanitizer, "EDGEWICK_FAULT_NO_SPILL=" + std::to_string(ENOSPC)});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "");

  // In a memory cgroup, memory holds what the limit leaves room for, and a run that needs more
  // fails cleanly rather than meet the OOM killer, on any number of CPUs.
  for (const char* cpus : {"EDGEWICK_FAULT_CPUS=1", "EDGEWICK_FAULT_CPUS=15"}) {
    SCOPED_TRACE(cpus);
    const std::string readOnlyRoot = "EDGEWICK_FAULT_NO_SPILL=" + std::to_string(EROFS);
    const test::RunResult roomy = test::runEdgewick(
        arguments, false,
        {preload, sanitizer, readOnlyRoot, cpus, "EDGEWICK_FAULT_MEMORY=1073741824"});
    EXPECT_EQ(roomy.status, 0);
    EXPECT_TRUE(roomy.out == plain.out) << "a memory limit gave other bytes";
    const test::RunResult tight = test::runEdgewick(
        arguments, false,
        {preload, sanitizer, readOnlyRoot, cpus, "EDGEWICK_FAULT_MEMORY=8388608"});
    EXPECT_EQ(tight.status, 1);
    EXPECT_EQ(tight.out, "");
  }
}

// The same in a real read-only root: a mount namespace of its own with / remounted read-only, as
// in a read-only container, with no TMPDIR and /tmp on the root; from a file and from a pipe.
TEST(SpillPlaces, AReadOnlyRootFramesIntoAPipeFromAFileAndFromAPipe) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  const test::TempDir dir;
  test::writePngFile(test::makeNoise(1400, 1000).get(), dir.file("in.png"));
  const test::RunResult plain =
      test::runEdgewick({dir.file("in.png"), "/dev/stdout", "9,9,9,0", "3"});
  ASSERT_EQ(plain.status, 0);
  const std::string readOnly = "mount --make-rprivate / && mount -o remount,bind,ro / && ";
  const std::string tool = std::string{"env -u TMPDIR '"} + EDGEWICK_BINARY + "' ";
  for (const std::string& run :
       {tool + "'" + dir.file("in.png") + "' /dev/stdout 9,9,9,0 3",
        "cat '" + dir.file("in.png") + "' | " + tool + "/dev/stdin /dev/stdout 9,9,9,0 3"}) {
    SCOPED_TRACE(run);
    const test::RunResult result =
        test::runEdgewick({"-m", "sh", "-c", readOnly + run}, false, {}, "/usr/bin/unshare");
    if (result.status != 0 && result.out.empty() && !result.err.empty()) {
      GTEST_SKIP() << "no mount namespace here: " << result.err;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == plain.out) << "a read-only root gave other bytes";
  }
}

}  // namespace
}  // namespace edgewick
