// The output under pressure: signals during the write, many runs writing one path at once, file
// systems out of inodes or space, and a user who may not write where the tool lives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "io/platform.h"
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
  // One of the CPUs this process may use, so that an outer taskset is honoured.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t cpu = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    while (cpu + 1 < std::size_t{CPU_SETSIZE} && !CPU_ISSET(cpu, &allowed)) ++cpu;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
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

// The exit statuses of `runs` once all have ended, calling `meanwhile` while any is running.
template <typename Meanwhile>
std::vector<int> statusesOf(const std::vector<pid_t>& runs, Meanwhile meanwhile) {
  std::vector<std::optional<int>> statuses(runs.size());
  const auto ended = [&] {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (!statuses[i]) statuses[i] = runs[i] > 0 ? test::exitStatusIfEnded(runs[i]) : -1;
    }
    return std::all_of(statuses.begin(), statuses.end(),
                       [](const auto& s) { return s.has_value(); });
  };
  while (!ended()) meanwhile();
  std::vector<int> result;
  for (const std::optional<int>& status : statuses) result.push_back(*status);
  return result;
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

// qemu-user keeps the host's highest real-time signal for itself: the guest's is never delivered.
bool emulatorKeeps(int signal) { return !test::emulator().empty() && signal == SIGRTMAX; }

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

// Starts the binary on every CPU this process may use, with `environment` added, standard input
// from /dev/null and standard output to `output` (appended to), without core dumps.
pid_t startAppendingTo(const std::string& output, std::vector<std::string> arguments,
                       std::vector<std::string> environment) {
  std::string program = EDGEWICK_BINARY;
  std::vector<char*> argv = {program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  for (std::string& setting : environment) envp.push_back(setting.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_APPEND);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

class FatalSignal : public testing::TestWithParam<int> {};

TEST_P(FatalSignal, DuringATemporaryWriteLeavesTheOldFileAndNoTemporary) {
  const int signal = GetParam();
  if (emulatorKeeps(signal)) GTEST_SKIP() << test::emulator() << " cannot deliver this signal";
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

// Only the main thread takes a signal: a worker taking it would die inside a section the main
// thread holds signals back for. So every worker has every catchable signal blocked, and a
// SIGTERM to the process while they are busy, with the spill a named file for a moment (no
// O_TMPFILE), leaves no file of the tool's anywhere. The run is shown four CPUs, so that it
// starts its workers on a machine of one as well.
TEST(Signals, OnlyTheMainThreadTakesThem) {
  if (!test::emulator().empty()) {
    GTEST_SKIP() << "the threads the kernel shows are " << test::emulator()
                 << "'s, with its own signal masks";
  }
  const TempDir dir;
  const TempDir spills;
  test::writePngFile(test::makeNoise(3000, 3000).get(), dir.file("in.png"));
  const pid_t child =
      startAppendingTo("/dev/null", {dir.file("in.png"), "/dev/stdout", "0,0,0,0", "1"},
                       {"TMPDIR=" + spills.path().string(), "ASAN_OPTIONS=verify_asan_link_order=0",
                        std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY,
                        "EDGEWICK_FAULT_NO_TMPFILE=1", "EDGEWICK_FAULT_CPUS=4"});
  ASSERT_GT(child, 0);
  const std::string tasks = "/proc/" + std::to_string(child) + "/task";
  const auto threads = [&] {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(tasks, error)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  };
  // Until the exec the process is this test's, whose sanitizers may have a thread of their own.
  const auto runsTheTool = [&] {
    std::error_code error;
    return fs::equivalent("/proc/" + std::to_string(child) + "/exe", EDGEWICK_BINARY, error);
  };
  const bool workersRun = waitFor([&] { return runsTheTool() && threads().size() > 1; });
  for (const std::string& thread : threads()) {
    if (thread == std::to_string(child)) continue;
    std::ifstream status(tasks + "/" + thread + "/status");
    std::string line;
    std::optional<unsigned long long> blocked;
    unsigned long group = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) group = std::stoul(line.substr(8));
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    // A thread that has ended since the listing takes no signal: either its status is gone, or
    // the kernel has let go of its signal state and shows a group of none and an empty mask.
    if (!blocked || group == 0) continue;
    for (const int signal : fatalSignals()) {
      EXPECT_NE(*blocked & (1ull << (signal - 1)), 0u)
          << "thread " << thread << ", signal " << signal;
    }
  }
  ::kill(child, SIGTERM);
  expectDiedOf(child, SIGTERM);
  EXPECT_TRUE(workersRun) << "no worker thread was seen";
  EXPECT_EQ(filesIn(spills.path()), std::vector<std::string>{});
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.png"});
}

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

// The window between looking at the output and opening it, held open by the test: the input
// comes through a pipe that the run reads only after its look, so that the test can change the
// output's name in between and then let the run go on.
class HeldInput {
 public:
  explicit HeldInput(const std::vector<std::string>& arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    std::string program = EDGEWICK_BINARY;
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv = {program.data()};
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(ends[0], 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ends[0]);
    writer_ = ends[1];
  }
  ~HeldInput() {
    if (writer_ >= 0) ::close(writer_);
  }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  // Sends `bytes` and waits until the run has read them all.
  bool sendAndWait(std::span<const unsigned char> bytes) {
    if (::write(writer_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return false;
    }
    return waitFor([this] {
      int unread = 0;
      return ::ioctl(writer_, FIONREAD, &unread) == 0 && unread == 0;
    });
  }
  // Sends the rest and ends the input; the run's exit status.
  int finish(std::span<const unsigned char> rest) {
    [[maybe_unused]] const ssize_t sent = ::write(writer_, rest.data(), rest.size());
    ::close(writer_);
    writer_ = -1;
    int status = 0;
    ::waitpid(child_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t child_ = -1;
  int writer_ = -1;
};

// A FIFO looked at as the output, then swapped for a link to another file or removed before the
// run opens it: nothing is written, truncated or created.
TEST(OutputRaces, AFifoChangedAfterTheLookIsNotOpened) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(40, 30).get(), dir.file("in.png"));
  const std::vector<unsigned char> png = test::readBytes(dir.file("in.png"));
  const std::span<const unsigned char> head(png.data(), 16);
  const std::span<const unsigned char> rest(png.data() + 16, png.size() - 16);
  for (const bool swapForLink : {true, false}) {
    SCOPED_TRACE(swapForLink ? "swapped for a link" : "removed");
    test::writeBytes(dir.file("victim.txt"), kOld);
    fs::remove(dir.file("out.png"));
    ASSERT_EQ(::mkfifo(dir.file("out.png").c_str(), 0600), 0);
    HeldInput run({"/dev/stdin", dir.file("out.png"), "0,0,0,0", "1"});
    ASSERT_TRUE(run.sendAndWait(head));
    fs::remove(dir.file("out.png"));
    if (swapForLink) fs::create_symlink(dir.file("victim.txt"), dir.file("out.png"));
    EXPECT_EQ(run.finish(rest), 1);
    EXPECT_EQ(test::readBytes(dir.file("victim.txt")), kOld);
    EXPECT_EQ(fs::is_symlink(dir.file("out.png")), swapForLink);
    if (!swapForLink) {
      EXPECT_FALSE(fs::exists(dir.file("out.png")));
    }
  }
}

// Root's run in a shared sticky directory, whose output someone else removes between the two
// looks at it and replaces by a link to a file of theirs choosing: the link is not followed.
TEST(OutputRaces, ALinkPlantedBetweenTheLooksIsNotFollowed) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to own files as another user";
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(40, 30).get(), dir.file("in.png"));
  test::writeBytes(dir.file("victim.txt"), kOld);
  fs::create_directory(dir.file("shared"));
  ::chmod(dir.file("shared").c_str(), 01777);
  const std::string output = dir.file("shared/upload.png");
  test::writeBytes(output, kOld);
  ASSERT_EQ(::chown(output.c_str(), test::kNobody, test::kNobody), 0);
  const pid_t child =
      startOnOneCpu({dir.file("in.png"), output, "0,0,0,0", "1"},
                    {std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY, kSanitizerOptions,
                     "EDGEWICK_FAULT_PAUSE_IN=stat", "EDGEWICK_FAULT_PAUSE=" + dir.file("looked")});
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir.file("looked")); })) << "the run never looked";
  fs::remove(output);
  fs::create_symlink(dir.file("victim.txt"), output);
  ASSERT_EQ(::lchown(output.c_str(), test::kNobody, test::kNobody), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(test::readBytes(dir.file("victim.txt")), kOld);
  EXPECT_EQ(filesIn(dir.file("shared")), std::vector<std::string>{"upload.png"});
}

// A name swapped for a link between the temporary's sync and the commit is not replaced: the
// commit looks at what it takes the place of, puts it back, and fails, leaving both alone.
TEST(OutputRaces, ALinkSwappedInJustBeforeTheCommitIsPutBack) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(40, 30).get(), dir.file("in.png"));
  test::writeBytes(dir.file("victim.txt"), kOld);
  const std::string output = dir.file("out.png");
  test::writeBytes(output, kOld);
  const pid_t child = startOnOneCpu(
      {dir.file("in.png"), output, "0,0,0,0", "1"},
      {std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY, kSanitizerOptions,
       "EDGEWICK_FAULT_PAUSE_IN=fsync", "EDGEWICK_FAULT_PAUSE=" + dir.file("synced")});
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir.file("synced")); })) << "the run never synced";
  fs::create_symlink(dir.file("victim.txt"), dir.file("link"));
  fs::rename(dir.file("link"), output);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (io::portableBuild()) {
    GTEST_SKIP() << "without an exchanging rename, the rename cannot look at what it replaces";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_TRUE(fs::is_symlink(output));
  EXPECT_EQ(test::readBytes(dir.file("victim.txt")), kOld);
  EXPECT_EQ(filesIn(dir.path()),
            (std::vector<std::string>{"in.png", "out.png", "synced", "victim.txt"}));
}

// A new output whose directory cannot be synced after the rename is removed again, so that the
// failure reported is true; a replaced one keeps the new image, with status 1.
TEST(OutputRaces, ADirectoryThatCannotBeSyncedLeavesNoNewOutput) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(40, 30).get(), dir.file("in.png"));
  for (const bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "replaced" : "new");
    fs::remove(dir.file("out.png"));
    if (replaces) test::writeBytes(dir.file("out.png"), kOld);
    const test::RunResult result = test::runEdgewick(
        {dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"}, false,
        {std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY, kSanitizerOptions,
         "EDGEWICK_FAULT_FUNCTION=fsync", "EDGEWICK_FAULT_AT=2", "EDGEWICK_FAULT_ERRNO=5"});
    EXPECT_EQ(result.status, 1);
    if (replaces) {
      EXPECT_TRUE(fs::exists(dir.file("out.png")));
      EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.png", "out.png"}));
    } else {
      EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.png"});
    }
  }
}

class DescriptorWriteSignal : public testing::TestWithParam<int> {};

// A fatal signal that arrives while the image goes through a descriptor into a file (>> log)
// ends the run with the file as it was before it: its length, and nothing of the image.
TEST_P(DescriptorWriteSignal, EndsTheRunWithTheFileAsItWas) {
  const int signal = GetParam();
  if (emulatorKeeps(signal)) GTEST_SKIP() << test::emulator() << " cannot deliver this signal";
  const TempDir dir;
  test::writePngFile(test::makeNoise(1000, 1000).get(), dir.file("in.png"));
  test::writeBytes(dir.file("log"), kOld);
  const pid_t child = startAppendingTo(
      dir.file("log"), {dir.file("in.png"), "/dev/stdout", "0,0,0,0", "1"},
      {std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY, kSanitizerOptions,
       "EDGEWICK_FAULT_PAUSE_IN=write", "EDGEWICK_FAULT_PAUSE=" + dir.file("writing")});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir.file("writing")); })) << "the run never wrote";
  ::kill(child, signal);
  if (signal == SIGXFSZ) {
    // Taken, as the file-size limit's own signal is, for a write too long: the run fails.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  } else {
    expectDiedOf(child, signal);
  }
  EXPECT_EQ(test::readBytes(dir.file("log")), kOld);
}

INSTANTIATE_TEST_SUITE_P(OutputSafety, DescriptorWriteSignal, testing::ValuesIn(fatalSignals()),
                         signalName);

// The moments after which a run can no longer fail: the fault library holds the run there
// while the signal arrives.
enum class Moment {
  kInPlaceWrite,  // half-way through writing over the old file, where no temporary can be made
  kRename,        // just after the temporary was renamed onto the old file
};

class FaultInjectionSignal : public testing::TestWithParam<std::tuple<int, Moment>> {};

// A signal held back across the commit point must not make the run look failed: the output is
// the new image, so the status is 0, never death by the signal with the new file in place.
TEST_P(FaultInjectionSignal, AtTheCommitPointEndsTheRunWithTheNewFileAndSuccess) {
  const auto [signal, moment] = GetParam();
  const TempDir dir;
  test::writePngFile(test::makeNoise(300, 300).get(), dir.file("in.png"));
  ASSERT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("framed.png"), "0,0,0,0", "1"}).status,
            0);
  const std::vector<unsigned char> framed = test::readBytes(dir.file("framed.png"));
  test::writeBytes(dir.file("out.png"), std::vector<unsigned char>(framed.size() * 2, 'o'));
  std::vector<std::string> environment = {std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY,
                                          kSanitizerOptions,
                                          "EDGEWICK_FAULT_PAUSE=" + dir.file("writing")};
  environment.push_back(moment == Moment::kInPlaceWrite ? "EDGEWICK_FAULT_NO_TEMPORARY=13"
                                                        : "EDGEWICK_FAULT_PAUSE_IN=renameat");
  const pid_t child =
      startOnOneCpu({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"}, environment);
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir.file("writing")); })) << "the run never wrote";
  ::kill(child, signal);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(test::readBytes(dir.file("out.png")), framed);
  EXPECT_FALSE(hasTemporary(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    OutputSafety, FaultInjectionSignal,
    testing::Combine(testing::ValuesIn(fatalSignals()),
                     testing::Values(Moment::kInPlaceWrite, Moment::kRename)),
    [](const testing::TestParamInfo<FaultInjectionSignal::ParamType>& param) {
      const char* abbreviation = sigabbrev_np(std::get<0>(param.param));
      return (abbreviation ? abbreviation : "SIG" + std::to_string(std::get<0>(param.param))) +
             (std::get<1>(param.param) == Moment::kRename ? "_Rename" : "_InPlaceWrite");
    });

// Whether some process waits for a lock, as /proc/locks shows it ("->" before a blocked one).
bool aLockIsAwaited() {
  std::FILE* locks = std::fopen("/proc/locks", "r");
  if (locks == nullptr) return false;
  char line[256];
  bool waiting = false;
  while (!waiting && std::fgets(line, sizeof line, locks) != nullptr) {
    waiting = std::strstr(line, "->") != nullptr;
  }
  std::fclose(locks);
  return waiting;
}

// Waiting for another writer's lock, nothing has changed yet: a signal then ends the run at
// once, leaving the file as it was.
TEST(FaultInjectionSignalWhileLocked, EndsTheRunAtOnceWithTheFileUntouched) {
  const TempDir dir;
  test::writePngFile(test::makeNoise(60, 60).get(), dir.file("in.png"));
  test::writeBytes(dir.file("out.png"), kOld);
  const int holder = ::open(dir.file("out.png").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
  const pid_t child = startOnOneCpu({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"},
                                    {std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY,
                                     kSanitizerOptions, "EDGEWICK_FAULT_NO_TEMPORARY=13"});
  ASSERT_TRUE(waitFor(aLockIsAwaited)) << "the run never waited for the lock";
  ::kill(child, SIGTERM);
  expectDiedOf(child, SIGTERM);
  ::close(holder);
  EXPECT_EQ(test::readBytes(dir.file("out.png")), kOld);
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.png", "out.png"}));
}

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
    std::vector<pid_t> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back(test::startRun(
          {dir.file("in" + std::to_string(i) + ".png"), dir.file("o.png"), "9,9,9,0", "1"},
          environment));
    }
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    EXPECT_EQ(statusesOf(runs, pause), std::vector<int>(kRuns, 0));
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
    std::vector<pid_t> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back(test::startRun(
          {dir.file("in" + std::to_string(i) + ".png"), dir.file("out/o.png"), "9,9,9,0", "1"}));
    }
    int partial = 0;
    const std::vector<int> statuses = statusesOf(runs, [&] {
      const std::vector<unsigned char> seen = test::readBytes(dir.file("out/o.png"));
      partial += std::find(expected.begin(), expected.end(), seen) == expected.end();
    });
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
