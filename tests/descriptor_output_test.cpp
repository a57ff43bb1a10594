// An output named by a descriptor the caller opened (/dev/fd/N) is written through it as cat
// writes, whatever the descriptor may do besides writing.
#include <fcntl.h>
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace edgewick
