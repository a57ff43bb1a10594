// The output under pressure: signals during the write, many runs writing one path at once, file
// systems out of inodes or space, and a user who may not write where the tool lives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Starts the binary on one CPU, so that a large image takes a while to write.
pid_t startOnOneCpu(std::vector<std::string> arguments) {
  std::string program = EDGEWICK_BINARY;
  std::vector<char*> argv = {program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

TEST(OutputSafety, ASignalDuringTheWriteLeavesTheOldFileAndNoTemporary) {
  const TempDir dir;
  test::writePngFile(test::makeNoise(2500, 2500).get(), dir.file("in.png"));
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    test::writeBytes(dir.file("out.png"), kOld);
    const pid_t child = startOnOneCpu({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!hasTemporary(dir.path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(hasTemporary(dir.path())) << "the run never started writing";
    ::kill(child, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_EQ(test::readBytes(dir.file("out.png")), kOld);
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.png", "out.png"}));
  }
}

TEST(OutputSafety, ConcurrentRunsOnOneOutputEachLeaveOneWholeImage) {
  constexpr int kRuns = 12;
  constexpr int kRounds = 15;
  const TempDir dir;
  std::vector<std::vector<unsigned char>> expected;
  for (int i = 0; i < kRuns; ++i) {
    const std::string input = dir.file("in" + std::to_string(i) + ".png");
    test::writePngFile(test::makeNoise(60 + i, 40, static_cast<unsigned>(i)).get(), input);
    ASSERT_EQ(test::runEdgewick({input, dir.file("expected.png"), "9,9,9,0", "1"}).status, 0);
    expected.push_back(test::readBytes(dir.file("expected.png")));
  }
  fs::remove(dir.file("expected.png"));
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
