// The output under pressure: signals during the write, many runs writing one path at once, file
// systems out of inodes or space, and a user who may not write where the tool lives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

namespace fs = std::filesystem;
using test::filesIn;
using test::TempDir;

const std::vector<unsigned char> kOld = {'o', 'l', 'd'};

bool hasTemporary(const fs::path& dir) {
  for (const std::string& name : filesIn(dir)) {
    if (name.starts_with(".edgewick-")) return true;
  }
  return false;
}

// Starts the binary on one CPU, so that a large image takes a while to write, without core
// dumps for the signals that would make one.
pid_t startOnOneCpu(std::vector<std::string> arguments,
                    const std::vector<std::string>& environment = {}) {
  std::string program = EDGEWICK_BINARY;
  std::vector<char*> argv = {program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> settings = environment;
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    const struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

// Writes `count` inputs of different sizes, in0.png and on, and returns what a run frames each
// into: what runs writing one output at once may leave there.
std::vector<std::vector<unsigned char>> inputsAndTheirFrames(const TempDir& dir, int count) {
  std::vector<std::vector<unsigned char>> framed;
  for (int i = 0; i < count; ++i) {
    const std::string input = dir.file("in" + std::to_string(i) + ".png");
    test::writePngFile(test::makeNoise(50 + 7 * i, 40, static_cast<unsigned>(i)).get(), input);
    EXPECT_EQ(test::runEdgewick({input, dir.file("expected.png"), "9,9,9,0", "1"}).status, 0);
    framed.push_back(test::readBytes(dir.file("expected.png")));
  }
  fs::remove(dir.file("expected.png"));
  return framed;
}

// Waits until `ready` holds, for up to a minute.
template <typename Ready>
bool waitFor(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void expectDiedOf(pid_t child, int signal) {
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
}

// Every signal whose default action ends the process and that a program may catch, but for
// those reporting a fault of the program itself.
std::vector<int> fatalSignals() {
  std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM,
                              SIGTERM,   SIGUSR1, SIGUSR2, SIGPOLL,   SIGPROF,
                              SIGVTALRM, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGPWR};
  signals.push_back(SIGRTMIN);
  signals.push_back(SIGRTMAX);
  return signals;
}

std::string signalName(const testing::TestParamInfo<int>& info) {
  const char* abbreviation = sigabbrev_np(info.param);
  return abbreviation ? abbreviation : "SIG" + std::to_string(info.param);
}

class FatalSignal : public testing::TestWithParam<int> {};

TEST_P(FatalSignal, DuringATemporaryWriteLeavesTheOldFileAndNoTemporary) {
  const int signal = GetParam();
  const TempDir dir;
  test::writePngFile(test::makeNoise(2000, 2000).get(), dir.file("in.png"));
  test::writeBytes(dir.file("out.png"), kOld);
  const pid_t child = startOnOneCpu({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"});
  ASSERT_TRUE(waitFor([&] { return hasTemporary(dir.path()); })) << "the run never wrote";
  ::kill(child, signal);
  expectDiedOf(child, signal);
  EXPECT_EQ(test::readBytes(dir.file("out.png")), kOld);
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.png", "out.png"}));
}

INSTANTIATE_TEST_SUITE_P(OutputSafety, FatalSignal, testing::ValuesIn(fatalSignals()), signalName);

// A run started with a signal ignored (nohup) is not ended by it.
TEST(Signals, OneIgnoredAtTheStartStaysIgnored) {
  const TempDir dir;
  test::writePngFile(test::makeNoise(2000, 2000).get(), dir.file("in.png"));
  test::writeBytes(dir.file("out.png"), kOld);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
  const pid_t child = startOnOneCpu({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"});
  ::sigaction(SIGHUP, &previous, nullptr);
  ASSERT_TRUE(waitFor([&] { return hasTemporary(dir.path()); })) << "the run never wrote";
  ::kill(child, SIGHUP);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(test::readBytes(dir.file("out.png")), kOld);
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.png", "out.png"}));
}

// Under AddressSanitizer a preloaded library must be allowed to come before its runtime.
const std::string kSanitizerOptions = "ASAN_OPTIONS=verify_asan_link_order=0";

// The fault library stands in for a directory where no temporary can be made, and holds the
// write over the old file open while the signal arrives; the signal must wait until the file is
// whole again.
class FaultInjectionSignal : public testing::TestWithParam<int> {};

TEST_P(FaultInjectionSignal, DuringAnInPlaceWriteWaitsUntilTheFileIsWhole) {
  const int signal = GetParam();
  const TempDir dir;
  test::writePngFile(test::makeNoise(300, 300).get(), dir.file("in.png"));
  ASSERT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("framed.png"), "0,0,0,0", "1"}).status,
            0);
  const std::vector<unsigned char> framed = test::readBytes(dir.file("framed.png"));
  const std::vector<unsigned char> old(framed.size() * 2, 'o');
  test::writeBytes(dir.file("out.png"), old);
  const pid_t child = startOnOneCpu(
      {dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"},
      {std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY, kSanitizerOptions,
       "EDGEWICK_FAULT_NO_TEMPORARY=13", "EDGEWICK_FAULT_PAUSE=" + dir.file("writing")});
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir.file("writing")); })) << "the run never wrote";
  ::kill(child, signal);
  expectDiedOf(child, signal);
  const std::vector<unsigned char> result = test::readBytes(dir.file("out.png"));
  EXPECT_TRUE(result == framed || result == old) << "a file of " << result.size() << " bytes";
  EXPECT_FALSE(hasTemporary(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(OutputSafety, FaultInjectionSignal, testing::ValuesIn(fatalSignals()),
                         signalName);

TEST(FaultInjectionConcurrency, RunsWritingOneFileInPlaceTakeTurns) {
  constexpr int kRuns = 16;
  constexpr int kRounds = 5;
  const TempDir dir;
  const std::vector<std::vector<unsigned char>> expected = inputsAndTheirFrames(dir, kRuns);
  const std::vector<std::string> environment = {std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY,
                                                kSanitizerOptions,
                                                "EDGEWICK_FAULT_NO_TEMPORARY=13"};
  for (int round = 0; round < kRounds; ++round) {
    test::writeBytes(dir.file("o.png"), std::vector<unsigned char>(30000, 'o'));
    std::vector<std::thread> runs;
    std::vector<int> statuses(kRuns, -1);
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        statuses[static_cast<std::size_t>(i)] =
            test::runEdgewick(
                {dir.file("in" + std::to_string(i) + ".png"), dir.file("o.png"), "9,9,9,0", "1"},
                false, environment)
                .status;
      });
    }
    for (std::thread& run : runs) run.join();
    EXPECT_EQ(statuses, std::vector<int>(kRuns, 0));
    const std::vector<unsigned char> result = test::readBytes(dir.file("o.png"));
    EXPECT_NE(std::find(expected.begin(), expected.end(), result), expected.end())
        << "round " << round << ": not one whole image";
  }
}

TEST(OutputSafety, ConcurrentRunsOnOneOutputEachLeaveOneWholeImage) {
  constexpr int kRuns = 12;
  constexpr int kRounds = 15;
  const TempDir dir;
  const std::vector<std::vector<unsigned char>> expected = inputsAndTheirFrames(dir, kRuns);
  fs::create_directory(dir.file("out"));
  test::writeBytes(dir.file("out/o.png"), expected[0]);
  for (int round = 0; round < kRounds; ++round) {
    // A reader that looks while the runs write must only ever see a whole image: a run that
    // wrote over the file directly would show a part of one.
    std::atomic<bool> writing{true};
    int partial = 0;
    std::thread reader([&] {
      while (writing) {
        const std::vector<unsigned char> seen = test::readBytes(dir.file("out/o.png"));
        partial += std::find(expected.begin(), expected.end(), seen) == expected.end();
      }
    });
    std::vector<std::thread> runs;
    std::vector<int> statuses(kRuns, -1);
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        statuses[static_cast<std::size_t>(i)] =
            test::runEdgewick({dir.file("in" + std::to_string(i) + ".png"), dir.file("out/o.png"),
                               "9,9,9,0", "1"})
                .status;
      });
    }
    for (std::thread& run : runs) run.join();
    writing = false;
    reader.join();
    EXPECT_EQ(partial, 0) << "round " << round << ": a partial image was seen";
    EXPECT_EQ(statuses, std::vector<int>(kRuns, 0));
    const std::vector<unsigned char> result = test::readBytes(dir.file("out/o.png"));
    EXPECT_NE(std::find(expected.begin(), expected.end(), result), expected.end())
        << "round " << round << ": not one whole image";
    EXPECT_EQ(filesIn(dir.file("out")), std::vector<std::string>{"o.png"});
  }
}

// Creates empty files until the file system has no inode left.
void useUpInodes(const std::string& dir) {
  for (int i = 0; i < 100000; ++i) {
    const int fd = ::open((dir + "/filler" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0) return;
    ::close(fd);
  }
}

TEST(OutputSafety, WithoutFreeInodesAnExistingOutputIsRewrittenOnlyWhereItFits) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
  const TempDir dir;
  const std::string where = dir.file("tiny");
  const test::TinyFileSystem tiny(where, "size=1m,nr_inodes=16");
  if (!tiny.mounted()) GTEST_SKIP() << "cannot mount tmpfs here";
  test::writePngFile(test::makeNoise(160, 160).get(), where + "/photo.png");
  ASSERT_EQ(
      test::runEdgewick({where + "/photo.png", dir.file("framed.png"), "0,0,0,0", "0"}).status, 0);
  const std::vector<unsigned char> framed = test::readBytes(dir.file("framed.png"));
  const std::vector<unsigned char> photo = test::readBytes(where + "/photo.png");
  test::writeBytes(where + "/filler.bin", {});
  test::writeBytes(where + "/old.png", kOld);
  useUpInodes(where);

  // Space to spare: the old file is overwritten in place, whole.
  for (const char* output : {"old.png", "new.png"}) {
    SCOPED_TRACE(output);
    const test::RunResult result =
        test::runEdgewick({where + "/photo.png", where + "/" + output, "0,0,0,0", "0"});
    if (std::string{output} == "new.png") {
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(fs::exists(where + "/new.png"));
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(test::readBytes(where + "/old.png"), framed);
    }
    EXPECT_EQ(test::readBytes(where + "/photo.png"), photo);
    EXPECT_FALSE(hasTemporary(where));
  }

  // No space either: the reservation fails before a byte changes.
  test::writeBytes(where + "/old.png", kOld);
  {
    std::FILE* filler = std::fopen((where + "/filler.bin").c_str(), "ab");
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  const test::RunResult result =
      test::runEdgewick({where + "/photo.png", where + "/old.png", "0,0,0,0", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(test::readBytes(where + "/old.png"), kOld);
  // In place the input's own blocks may suffice; either way it is whole.
  const test::RunResult inPlace =
      test::runEdgewick({where + "/photo.png", where + "/photo.png", "0,0,0,0", "0"});
  EXPECT_EQ(test::readBytes(where + "/photo.png"), inPlace.status == 0 ? framed : photo);
  EXPECT_FALSE(hasTemporary(where));
}

}  // namespace
}  // namespace edgewick
