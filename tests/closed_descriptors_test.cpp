// Started with standard descriptors closed, as cron jobs, daemons and `2>&-` start it: libpng's
// warnings go nowhere, and never into a file of the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

// Runs the tool with descriptors 0, 1 and 2 closed, but for `input` (a pipe's reading end, or -1)
// as its standard input; its exit status.
int runClosed(const std::vector<std::string>& arguments, int input) {
  return test::runArranged(arguments, [input] {
    if (input >= 0) {
      ::dup2(input, 0);
      if (input != 0) ::close(input);
    } else {
      ::close(0);
    }
    ::close(1);
    ::close(2);
  });
}

TEST(ClosedDescriptors, WarningsGoNowhereAndTheOutputIsThePicture) {
  const test::TempDir dir;
  test::RawPng interlaced;
  interlaced.width = 24;
  interlaced.height = 16;
  interlaced.colourType = 2;  // RGB
  interlaced.interlaced = true;
  for (int y = 0; y < interlaced.height; ++y) {
    std::vector<std::uint16_t> row;
    for (int x = 0; x < interlaced.width; ++x) {
      row.insert(row.end(), {static_cast<std::uint16_t>(x * 10), static_cast<std::uint16_t>(y * 15),
                             static_cast<std::uint16_t>(x + y)});
    }
    interlaced.rows.push_back(row);
  }
  test::writeRawPng(interlaced, dir.file("in.png"));
  const std::vector<unsigned char> input = test::readBytes(dir.file("in.png"));
  std::filesystem::create_directories(dir.path() / "a" / "b");
  for (const std::string out : {"o.png", "a/o.png", "a/b/o.png"}) {
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(out + (piped ? ", from a pipe" : ", from a file"));
      const std::string output = dir.file(out);
      std::filesystem::remove(output);
      int status = -1;
      if (piped) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        const pid_t writer = ::fork();
        if (writer == 0) {
          ::close(ends[0]);
          const bool whole =
              ::write(ends[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
          ::_exit(whole ? 0 : 1);
        }
        ::close(ends[1]);
        status = runClosed({"/dev/stdin", output, "255,0,0,0", "2"}, ends[0]);
        ::close(ends[0]);
        ::waitpid(writer, nullptr, 0);
      } else {
        status = runClosed({dir.file("in.png"), output, "255,0,0,0", "2"}, -1);
      }
      EXPECT_EQ(status, 0);
      const std::vector<unsigned char> written = test::readBytes(output);
      ASSERT_GE(written.size(), 8u);
      EXPECT_EQ(written[1], 'P');  // a PNG's signature, not libpng's words
      EXPECT_TRUE(test::loadPng(output)) << "the output does not decode";
    }
  }
}

}  // namespace
}  // namespace edgewick
