// An output named by a descriptor the caller opened (/dev/fd/N) is written through it as cat
// writes, whatever the descriptor may do besides writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

// Runs the tool with `descriptor` inherited, writing to /dev/fd/N; its exit status.
int runInto(const std::string& input, int descriptor) {
  return test::runArranged({input, "/dev/fd/" + std::to_string(descriptor), "1,2,3,0", "1"}, [] {});
}

TEST(DescriptorOutput, AWriteOnlyDescriptorInsideAFileIsWrittenAtItsOffset) {
  const test::TempDir dir;
  test::writePngFile(test::makeTrueColor(9, 7).get(), dir.file("in.png"));
  // What the tool writes to a file of its own, to compare with.
  ASSERT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("alone.png"), "1,2,3,0", "1"}).status,
            0);
  const std::vector<unsigned char> image = test::readBytes(dir.file("alone.png"));
  const std::vector<unsigned char> before(100, 'x');
  test::writeBytes(dir.file("out"), before);
  const int descriptor = ::open(dir.file("out").c_str(), O_WRONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::lseek(descriptor, 10, SEEK_SET), 10);
  EXPECT_EQ(runInto(dir.file("in.png"), descriptor), 0);
  ::close(descriptor);
  // As cat would leave it: the ten bytes before the offset, then the image (longer than the
  // rest of the file).
  ASSERT_GT(image.size(), 90u);
  const std::vector<unsigned char> after = test::readBytes(dir.file("out"));
  ASSERT_EQ(after.size(), 10 + image.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 10, after.begin()));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin() + 10));
}

// Offsets past 2 GiB and 4 GiB, which a 32-bit build reaches only with 64-bit file offsets: the
// image goes where cat would put it, in a sparse file that costs no room.
TEST(DescriptorOutput, OffsetsPastTwoAndFourGibibytes) {
  const test::TempDir dir;
  test::writePngFile(test::makeTrueColor(9, 7).get(), dir.file("in.png"));
  ASSERT_EQ(test::runEdgewick({dir.file("in.png"), dir.file("alone.png"), "1,2,3,0", "1"}).status,
            0);
  const std::vector<unsigned char> image = test::readBytes(dir.file("alone.png"));
  struct Case {
    const char* what;
    int flags;
    off_t size;    // of the file before the run
    off_t offset;  // where the descriptor stands
  };
  constexpr off_t kGibibyte = off_t{1} << 30;
  for (const Case& c : {Case{"appended to a 3 GiB file", O_WRONLY | O_APPEND, 3 * kGibibyte, 0},
                        Case{"written at 5 GiB", O_WRONLY, kGibibyte, 5 * kGibibyte}}) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.file("big");
    const int descriptor = ::open(out.c_str(), c.flags | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    if (::ftruncate(descriptor, c.size) != 0) {
      ::close(descriptor);
      GTEST_SKIP() << "the temporary directory's file system takes no sparse 3 GiB file";
    }
    ASSERT_EQ(::lseek(descriptor, c.offset, SEEK_SET), c.offset);
    EXPECT_EQ(runInto(dir.file("in.png"), descriptor), 0);
    const off_t start = std::max(c.size, c.offset);
    ::close(descriptor);
    const int reader = ::open(out.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct stat after {};
    EXPECT_EQ(::fstat(reader, &after), 0);
    EXPECT_EQ(after.st_size, start + static_cast<off_t>(image.size()));
    std::vector<unsigned char> written(image.size());
    EXPECT_EQ(::pread(reader, written.data(), written.size(), start),
              static_cast<ssize_t>(image.size()));
    EXPECT_EQ(written, image);
    ::close(reader);
    ::unlink(out.c_str());
  }
}

}  // namespace
}  // namespace edgewick
