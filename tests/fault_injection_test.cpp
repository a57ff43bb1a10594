// Every libc call on the tool's output path fails in turn, with each of several errnos, while
// the tool writes a new output, replaces one, rewrites its input in place and writes through a
// symbolic link; and again where no temporary can be made, so that the old file is written over
// where it stands, for an old file shorter than, longer than and as long as the new one.
// Whatever fails, the run either succeeds with the very output of a clean run or exits 1 with
// every file exactly as it was: nothing lost, nothing new, no temporary left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string_view>

#include "io/platform.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

namespace fs = std::filesystem;

enum class Scenario {
  kNewOutput,
  kReplace,
  kInPlace,
  kSymlinked,
  // No temporary can be made beside the output:
  kOverShorter,
  kOverLonger,
  kOverSameLength,
};

bool refusesTemporaries(Scenario scenario) {
  return scenario == Scenario::kOverShorter || scenario == Scenario::kOverLonger ||
         scenario == Scenario::kOverSameLength;
}

const char* nameOf(Scenario scenario) {
  switch (scenario) {
    case Scenario::kNewOutput:
      return "NewOutput";
    case Scenario::kReplace:
      return "Replace";
    case Scenario::kInPlace:
      return "InPlace";
    case Scenario::kSymlinked:
      return "Symlinked";
    case Scenario::kOverShorter:
      return "OverShorter";
    case Scenario::kOverLonger:
      return "OverLonger";
    case Scenario::kOverSameLength:
      return "OverSameLength";
  }
  return "";
}

void PrintTo(Scenario scenario, std::ostream* out) { *out << nameOf(scenario); }

// Lays out the scenario's files afresh and returns the arguments of its run. `outputLength` is
// how long a clean run's output is.
std::vector<std::string> prepare(Scenario scenario, const fs::path& dir,
                                 const std::vector<unsigned char>& png, std::size_t outputLength) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  const auto file = [&dir](const char* name) { return (dir / name).string(); };
  test::writeBytes(file("in.png"), png);
  std::string output = file("out.png");
  switch (scenario) {
    case Scenario::kNewOutput:
      break;
    case Scenario::kReplace:
      test::writeBytes(output, {'o', 'l', 'd'});
      ::chmod(output.c_str(), 0640);
      break;
    case Scenario::kInPlace:
      output = file("in.png");
      break;
    case Scenario::kSymlinked:
      fs::create_directory(file("real"));
      test::writeBytes(file("real/target.png"), {'o', 'l', 'd'});
      fs::create_symlink("real/target.png", output);
      break;
    case Scenario::kOverShorter:
      test::writeBytes(output, {'o', 'l', 'd'});
      break;
    case Scenario::kOverLonger:
      test::writeBytes(output, std::vector<unsigned char>(outputLength * 3, 'o'));
      break;
    case Scenario::kOverSameLength:
      test::writeBytes(output, std::vector<unsigned char>(outputLength, 'o'));
      break;
  }
  return {file("in.png"), output, "200,100,50,30", "1"};
}

// Every name below `dir` with what it holds: a file's bytes, a link's target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      const std::vector<unsigned char> bytes = test::readBytes(entry.path().string());
      entries[name] = std::string(bytes.begin(), bytes.end());
    } else {
      entries[name] = "directory";
    }
  }
  return entries;
}

std::map<std::string, unsigned long> readCounts(const std::string& path) {
  std::map<std::string, unsigned long> counts;
  std::ifstream in(path);
  std::string name;
  unsigned long count = 0;
  while (in >> name >> count) counts[name] = count;
  return counts;
}

// Under AddressSanitizer a preloaded library must be allowed to come before its runtime.
const std::string kSanitizerOptions = "ASAN_OPTIONS=verify_asan_link_order=0";

struct Fault {
  const char* function;
  std::vector<int> errnos;
  bool shortWrite = false;
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.function << (fault.shortWrite ? " (short write)" : "");
}

const std::vector<int> kErrnos = {EIO, ENOSPC, EDQUOT, EACCES, EINTR, ENOMEM};

// The calls of the temporary-and-rename path. A refused rename (EACCES among the errnos) leads to
// a write in place, which must then succeed like a clean run.
const Fault kTemporaryFaults[] = {
    {"stat", kErrnos},       {"fstatat", kErrnos},
    {"readlinkat", kErrnos}, {"openat", kErrnos},
    {"faccessat", kErrnos},  {"getrandom", kErrnos},
    {"flistxattr", kErrnos}, {"listxattr", kErrnos},
    {"fdopen", kErrnos},     {"fwrite", kErrnos},
    {"fwrite", {EIO}, true}, {"fflush", kErrnos},
    {"fsync", kErrnos},      {"fchmod", kErrnos},
    {"fclose", kErrnos},     {"renameat", {EIO, EBUSY, EXDEV, EPERM}},
    {"malloc", {ENOMEM}},
};

// The calls of the write over the old file.
const std::vector<int> kWriteErrnos = {EIO, ENOSPC, EINTR};
const Fault kInPlaceFaults[] = {
    {"openat", kWriteErrnos},
    {"fcntl", {EIO, EDEADLK, ENOLCK}},
    {"pread", kWriteErrnos},
    {"fstatfs", kWriteErrnos},
    {"fallocate", {ENOSPC, EOPNOTSUPP}},
    {"pwrite", kWriteErrnos},
    {"pwrite", {EIO}, true},
    {"ftruncate", kWriteErrnos},
    {"fsync", kWriteErrnos},
    {"close", kWriteErrnos},
    {"malloc", {ENOMEM}},
};

// Fails every call of `fault.function` in turn, with each of its errnos, in a run that frames
// `png` as `scenario` lays it out, and checks what each run leaves.
void failEachCallInTurn(const Fault& fault, Scenario scenario,
                        const std::vector<unsigned char>& png,
                        const std::vector<std::string>& extra = {}) {
  const test::TempDir scratch;
  const test::TempDir dir;
  test::writeBytes(scratch.file("source.png"), png);
  std::vector<std::string> common = {kSanitizerOptions,
                                     std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY};
  common.insert(common.end(), extra.begin(), extra.end());
  if (refusesTemporaries(scenario)) common.push_back("EDGEWICK_FAULT_NO_TEMPORARY=13");  // EACCES
  ASSERT_EQ(test::runEdgewick(
                {scratch.file("source.png"), scratch.file("framed.png"), "200,100,50,30", "1"})
                .status,
            0);
  const auto outputLength = static_cast<std::size_t>(fs::file_size(scratch.file("framed.png")));

  // A clean run: how often the function is called, and what a successful run leaves.
  std::vector<std::string> arguments = prepare(scenario, dir.path(), png, outputLength);
  const std::string countsFile = scratch.file("counts");
  std::vector<std::string> counting = common;
  counting.push_back("EDGEWICK_FAULT_COUNTS=" + countsFile);
  const test::RunResult clean = test::runEdgewick(arguments, false, counting);
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::map<std::string, std::string> succeeded = snapshot(dir.path());
  std::map<std::string, unsigned long> counts = readCounts(countsFile);
  ASSERT_FALSE(counts.empty()) << "the fault library reported nothing";
  const unsigned long calls = counts[fault.function];

  for (unsigned long call = 1; call <= calls; ++call) {
    for (const int error : fault.errnos) {
      arguments = prepare(scenario, dir.path(), png, outputLength);
      const std::map<std::string, std::string> before = snapshot(dir.path());
      std::vector<std::string> environment = common;
      environment.insert(environment.end(),
                         {std::string{"EDGEWICK_FAULT_FUNCTION="} + fault.function,
                          "EDGEWICK_FAULT_AT=" + std::to_string(call),
                          "EDGEWICK_FAULT_ERRNO=" + std::to_string(error)});
      if (fault.shortWrite) environment.push_back("EDGEWICK_FAULT_SHORT=1");
      const test::RunResult result = test::runEdgewick(arguments, false, environment);
      SCOPED_TRACE(std::string{fault.function} + " call " + std::to_string(call) + " of " +
                   std::to_string(calls) + ", " + std::strerror(error) +
                   (fault.shortWrite ? " (short write)" : ""));
      EXPECT_EQ(result.out, "");
      // A failure leaves the files as they were, a swap whose sync fails included: it is
      // undone. The one exception is the last sync, which makes the old file's removal durable
      // once the swap itself is: the new image stands (and no temporary), and the run fails,
      // since the removal may not survive a power cut.
      const bool afterCommit =
          !refusesTemporaries(scenario) && std::string{fault.function} == "fsync" && call == calls;
      if (result.status == 0) {
        EXPECT_TRUE(snapshot(dir.path()) == succeeded) << "a success unlike a clean run";
      } else {
        EXPECT_EQ(result.status, 1) << result.err;
        const std::map<std::string, std::string> after = snapshot(dir.path());
        EXPECT_TRUE(after == before || (afterCommit && after == succeeded))
            << "a failure that changed files";
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

class FaultInjection : public testing::TestWithParam<std::tuple<Fault, Scenario>> {};

TEST_P(FaultInjection, EveryFailureKeepsTheFilesOrGivesTheCleanResult) {
  const auto& [fault, scenario] = GetParam();
  const test::TempDir scratch;
  test::writePngFile(test::makeTrueColor(23, 17).get(), scratch.file("source.png"));
  failEachCallInTurn(fault, scenario, test::readBytes(scratch.file("source.png")));
}

// An image of several bands, so that worker threads start: a thread that cannot start, for want
// of memory or of threads, must leave the work to the others, or fail the run cleanly.
TEST(FaultInjectionThreads, WorkersThatCannotStartLeaveTheFilesOrTheCleanResult) {
  const test::TempDir scratch;
  test::writePngFile(test::makeNoise(400, 400).get(), scratch.file("source.png"));
  const std::vector<unsigned char> png = test::readBytes(scratch.file("source.png"));
  for (const Fault& fault :
       {Fault{"pthread_create", {EAGAIN, ENOMEM}}, Fault{"malloc", {ENOMEM}}}) {
    failEachCallInTurn(fault, Scenario::kReplace, png);
  }
}

// Where names cannot be exchanged (FUSE, NFS, older kernels), the old file is kept under a link
// of its own until the plain rename is durable, and put back when a sync or a removal after the
// rename fails: the same outcomes as the exchange gives, with the link as one more call that
// may fail (a plain rename then, as on a file system without links).
TEST(FaultInjectionNoExchange, APlainRenameIsUndoneAsAnExchangeIs) {
  const test::TempDir scratch;
  test::writePngFile(test::makeTrueColor(23, 17).get(), scratch.file("source.png"));
  const std::vector<unsigned char> png = test::readBytes(scratch.file("source.png"));
  for (const Fault& fault :
       {Fault{"fsync", kErrnos}, Fault{"unlinkat", {EIO}}, Fault{"renameat", {EIO, EBUSY, EPERM}},
        Fault{"linkat", {EPERM, EIO}}, Fault{"fstatat", {EIO}}}) {
    SCOPED_TRACE(fault.function);
    for (const Scenario scenario : {Scenario::kReplace, Scenario::kNewOutput}) {
      failEachCallInTurn(fault, scenario, png, {"EDGEWICK_FAULT_NO_EXCHANGE=1"});
    }
  }
  // The sweep lets a run's last sync fail with the new image in place; here the sync right after
  // the rename, the run's second, must bring the old file back.
  const test::TempDir dir;
  const std::vector<std::string> arguments = prepare(Scenario::kReplace, dir.path(), png, 0);
  const std::map<std::string, std::string> before = snapshot(dir.path());
  const test::RunResult result =
      test::runEdgewick(arguments, false,
                        {kSanitizerOptions, std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY,
                         "EDGEWICK_FAULT_NO_EXCHANGE=1", "EDGEWICK_FAULT_FUNCTION=fsync",
                         "EDGEWICK_FAULT_AT=2", "EDGEWICK_FAULT_ERRNO=5"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(snapshot(dir.path()) == before) << "the new image, or a temporary, was left";
}

// A temporary that cannot be removed on the way to writing in place, or after a failure, must
// not outlive the run, nor let it report success; the removal is tried again at the end.
TEST(FaultInjectionCleanup, ATemporaryThatCannotBeRemovedAtOnceFailsTheRunAndGoes) {
  const test::TempDir scratch;
  const test::TempDir dir;
  test::writePngFile(test::makeTrueColor(23, 17).get(), scratch.file("source.png"));
  const std::vector<unsigned char> png = test::readBytes(scratch.file("source.png"));
  struct Leading {
    const char* fault;  // what sends the run down the path that removes its temporary
    const char* path;
  };
  const Leading paths[] = {
      {"renameat:1:18", "a rename refused (EXDEV): the old file is written over in place"},
      {"flistxattr:1:5", "attributes of the old file that cannot be read: the run fails"},
      {"fwrite:1:5", "a failed write"},
  };
  for (const Leading& leading : paths) {
    SCOPED_TRACE(leading.path);
    if (io::portableBuild() && std::string_view(leading.fault).starts_with("flistxattr")) {
      continue;  // the portable build reads no extended attributes
    }
    const std::vector<std::string> arguments = prepare(Scenario::kReplace, dir.path(), png, 0);
    const std::map<std::string, std::string> before = snapshot(dir.path());
    const test::RunResult result = test::runEdgewick(
        arguments, false,
        {kSanitizerOptions, std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY,
         "EDGEWICK_FAULT_FUNCTION=unlinkat", "EDGEWICK_FAULT_AT=1", "EDGEWICK_FAULT_ERRNO=5",
         std::string{"EDGEWICK_FAULT_ALSO="} + leading.fault});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(snapshot(dir.path()) == before) << "files changed, or a temporary stayed";
  }
}

std::string caseName(const testing::TestParamInfo<FaultInjection::ParamType>& param) {
  const Fault& fault = std::get<0>(param.param);
  return std::string{fault.function} + (fault.shortWrite ? "Short" : "") + "_" +
         nameOf(std::get<1>(param.param));
}

INSTANTIATE_TEST_SUITE_P(OutputPath, FaultInjection,
                         testing::Combine(testing::ValuesIn(kTemporaryFaults),
                                          testing::Values(Scenario::kNewOutput, Scenario::kReplace,
                                                          Scenario::kInPlace,
                                                          Scenario::kSymlinked)),
                         caseName);

INSTANTIATE_TEST_SUITE_P(WriteOver, FaultInjection,
                         testing::Combine(testing::ValuesIn(kInPlaceFaults),
                                          testing::Values(Scenario::kOverShorter,
                                                          Scenario::kOverLonger,
                                                          Scenario::kOverSameLength)),
                         caseName);

}  // namespace
}  // namespace edgewick
