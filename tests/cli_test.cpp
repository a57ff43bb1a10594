// The real binary: its forms, exact texts, exit statuses and what it does to files.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cli/run.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

namespace fs = std::filesystem;
using test::filesIn;
using test::runEdgewick;
using test::RunResult;
using test::TempDir;

// Compared byte for byte with standard output, tabs and final newline included, so a change to the
// version, build number or wording of the tool has to be repeated here.
const std::string kUsage =
    "edgewick - version 1.0.0 build 35\n"
    "Copyright (c) 2026 the edgewick developers, MIT licence (edgewick --licence)\n"
    "\n"
    "usage:\n"
    "\n"
    "\tedgewick --licence\n"
    "\tedgewick input.png out.png r,g,b,a width\n";

// Builds the expected notice from the LICENSE file in the source tree: an empty line first, then
// each line of the file ended by CR LF. The last line gets its CR LF even if the file does not end
// in a newline.
std::string licenceNotice() {
  std::ifstream in(std::string{EDGEWICK_SOURCE_DIR} + "/LICENSE");
  std::string notice = "\r\n";
  for (std::string line; std::getline(in, line);) notice += line + "\r\n";
  return notice;
}

// One command line with the exit status and the exact standard output it must give. The program
// name is not among the arguments.
struct FormCase {
  std::vector<std::string> arguments;
  int status;
  std::string out;
};

TEST(CommandLine, ChoosesTheFormByArgumentCountAndText) {
  const std::string licence = licenceNotice();
  // None, two or three arguments give the usage text and status 2. A single argument must equal
  // "--licence" exactly, case and trailing space included; another single argument gives status 1
  // and no text.
  const FormCase cases[] = {
      {{}, 2, kUsage},
      {{"a.png", "b.png"}, 2, kUsage},
      {{"a.png", "b.png", "1,2,3,4"}, 2, kUsage},
      {{"--licence"}, 0, licence},
      {{"--LICENCE"}, 1, ""},
      {{"-licence"}, 1, ""},
      {{"--licence=x"}, 1, ""},
      {{"--licence "}, 1, ""},
      {{""}, 1, ""},
      {{"input.png"}, 1, ""},
      {{"--licence", "x"}, 2, kUsage},
      {{"--licence", "x", "y"}, 2, kUsage},
      // Four or more arguments are a frame job, whatever the first one says.
      {{"--licence", "x", "y", "z"}, 1, ""},
  };
  for (const FormCase& c : cases) {
    std::string shown;
    // The quotes make an empty argument or a trailing space visible in a failure message, as in
    // '--licence '.
    for (const std::string& a : c.arguments) shown += " '" + a + "'";
    const RunResult result = runEdgewick(c.arguments);
    EXPECT_EQ(result.status, c.status) << shown;
    EXPECT_EQ(result.out, c.out) << shown;
    EXPECT_EQ(result.err, "") << shown;
  }
}

TEST(CommandLine, EmptyArgumentVectorCountsAsNoArguments) {
  // With a count of 0 even the program name is absent, so argv[0] is null and a plain argc - 1
  // would be -1. The test calls run in its own process, where it can pass that count directly.
  const char* const argv[] = {nullptr};
  testing::internal::CaptureStdout();
  const int status = run(0, argv);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsage);
  EXPECT_EQ(status, 2);
}

// Runs a frame job and checks the written file against the rule applied to libgd's own decode of
// the input, and that it is an 8-bit RGBA PNG without interlacing.
void expectFramed(const std::string& inputCopy, const std::string& output,
                  const FrameSettings& settings) {
  // The input must still hold what the tool read, so a test that overwrites its input passes a
  // copy saved earlier. A failed ASSERT leaves only this helper; the calling test goes on.
  const ImagePtr source = test::loadPng(inputCopy);
  const ImagePtr written = test::loadPng(output);
  ASSERT_TRUE(source);
  ASSERT_TRUE(written) << output << " does not decode";
  // firstDifference gives an empty text when the images match, so a failure prints what differs.
  EXPECT_EQ(
      test::firstDifference(test::referenceFrame(source.get(), settings).get(), written.get()), "");
  // The header is read separately because the comparison of decoded images does not check how the
  // file stores its pixels.
  const auto header = test::readPngHeader(output);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->bitDepth, 8);
  EXPECT_EQ(header->colourType, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(header->interlace, PNG_INTERLACE_NONE);
}

TEST(FrameJob, WritesTheFramedImageAndExitsZero) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(23, 17).get(), dir.file("in.png"));
  test::writePngFile(test::makePalette(12, 9).get(), dir.file("palette.png"));
  // On the second pass out.png already exists from the first, so replacing an earlier output is
  // covered too. The palette input must also come out as RGBA.
  for (const char* input : {"in.png", "palette.png"}) {
    SCOPED_TRACE(input);
    // Arguments after the fourth are ignored.
    const RunResult result =
        runEdgewick({dir.file(input), dir.file("out.png"), "200,100,50,30", "2", "extra"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    expectFramed(dir.file(input), dir.file("out.png"), {200, 100, 50, 30, 2});
  }
}

TEST(FrameJob, RewritesTheInputInPlace) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(30, 20).get(), dir.file("photo.png"));
  // Saved before the run, because photo.png is both input and output and its first content is gone
  // afterwards.
  fs::copy_file(dir.file("photo.png"), dir.file("original.png"));
  const RunResult result =
      runEdgewick({dir.file("photo.png"), dir.file("photo.png"), "255,255,255,0", "4"});
  EXPECT_EQ(result.status, 0);
  expectFramed(dir.file("original.png"), dir.file("photo.png"), {255, 255, 255, 0, 4});
  // The exact listing shows that no temporary file stays beside the result.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"original.png", "photo.png"}));
}

struct FailureCase {
  const char* name;
  std::string input;   // relative to the test directory unless absolute
  std::string output;  // likewise
  bool silent;         // whether libgd and libpng have nothing to say either
};

TEST(FrameJob, FailsWithStatusOneAndLeavesNothingBehind) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(16, 16).get(), dir.file("good.png"));
  const std::vector<unsigned char> good = test::readBytes(dir.file("good.png"));
  // Half of a good file still begins with a correct signature, so reading fails only further in,
  // unlike the text file below.
  test::writeBytes(dir.file("truncated.png"),
                   {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)});
  test::writeBytes(dir.file("text.png"), {'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 'G', '\n'});
  test::writeBytes(dir.file("empty.png"), {});
  fs::create_directory(dir.file("folder.png"));
  // Taken once the fixtures exist and before the first run. It holds no out.png, so a partly
  // written output would show up as a difference.
  const std::vector<std::string> before = filesIn(dir.path());

  // Bad inputs come first, then bad outputs with a good input. /dev/full opens normally and
  // reports a full disk only on writing, so this row needs write errors to be noticed.
  const FailureCase cases[] = {
      {"missing input", "absent.png", "out.png", true},
      {"not a PNG", "text.png", "out.png", false},
      {"truncated PNG", "truncated.png", "out.png", false},
      {"empty file", "empty.png", "out.png", false},
      {"directory as input", "folder.png", "out.png", false},
      {"missing directory", "good.png", "no/such/dir/out.png", true},
      {"output is a directory", "good.png", "folder.png", true},
      {"full device", "good.png", "/dev/full", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An absolute path such as /dev/full is used as it is; "good.png" is placed in the test
    // directory.
    const auto place = [&dir](const std::string& p) { return p[0] == '/' ? p : dir.file(p); };
    const RunResult result = runEdgewick({place(c.input), place(c.output), "1,2,3,4", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The other rows may carry messages from the libraries, whose wording is not checked here.
    if (c.silent) {
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(filesIn(dir.path()), before);
    EXPECT_EQ(test::readBytes(dir.file("good.png")), good);
  }
}

TEST(FrameJob, ReplacesTheTargetOfASymlinkedOutput) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  fs::create_directory(dir.file("real"));
  test::writeBytes(dir.file("real/target.png"), {'o', 'l', 'd'});
  // A relative link target is resolved from the directory holding the link, so both lead into
  // real/. The second target does not exist yet and has to be created through the link.
  fs::create_symlink("real/target.png", dir.file("link.png"));
  fs::create_symlink("real/new.png", dir.file("dangling.png"));

  for (const char* link : {"link.png", "dangling.png"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(runEdgewick({dir.file("in.png"), dir.file(link), "0,0,0,0", "1"}).status, 0);
    // is_symlink looks at the link itself, so this fails if the output was renamed over the link
    // instead of written to its target.
    EXPECT_TRUE(fs::is_symlink(dir.file(link)));
    expectFramed(dir.file("in.png"), dir.file(link), {0, 0, 0, 0, 1});
  }
  EXPECT_EQ(filesIn(dir.file("real")), (std::vector<std::string>{"new.png", "target.png"}));
}

TEST(FrameJob, WritesPipesAndDevicesDirectly) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  std::vector<unsigned char> received;
  // Opening a pipe for writing waits for a reader, so the reader needs its own thread, started
  // before the tool. It finishes when the tool closes its end; received may be used only after the
  // join.
  std::thread reader([&] { received = test::readBytes(dir.file("pipe")); });
  const RunResult result = runEdgewick({dir.file("in.png"), dir.file("pipe"), "0,0,0,0", "1"});
  reader.join();
  EXPECT_EQ(result.status, 0);
  test::writeBytes(dir.file("received.png"), received);
  expectFramed(dir.file("in.png"), dir.file("received.png"), {0, 0, 0, 0, 1});

  EXPECT_EQ(runEdgewick({dir.file("in.png"), "/dev/null", "0,0,0,0", "1"}).status, 0);
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.png", "pipe", "received.png"}));
}

TEST(FrameJob, KeepsTheModeAndOwnerOfAnExistingOutput) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  test::writeBytes(dir.file("out.png"), {'o', 'l', 'd'});
  ::chmod(dir.file("out.png").c_str(), 0640);
  // Only root can give a file away. For other users the owner checks below still run, but with the
  // file owned by the user running the test.
  if (test::runningAsRoot()) {
    ASSERT_EQ(::chown(dir.file("out.png").c_str(), test::kNobody, test::kNobody), 0);
  }
  struct stat before {};
  ::stat(dir.file("out.png").c_str(), &before);

  EXPECT_EQ(runEdgewick({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"}).status, 0);
  struct stat after {};
  ::stat(dir.file("out.png").c_str(), &after);
  // The mask removes the file type bits, which st_mode also holds, and leaves the permission bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  // A new file gets the usual 0666 less the umask.
  const mode_t mask = ::umask(022);
  // The tool inherits the umask of this process, so it is set before the launch and restored after
  // it, or later tests would create files under it. 0666 without 022 is 0644.
  EXPECT_EQ(runEdgewick({dir.file("in.png"), dir.file("new.png"), "0,0,0,0", "1"}).status, 0);
  ::umask(mask);
  ::stat(dir.file("new.png").c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
}

TEST(FrameJob, RespectsWhatTheUserMayWrite) {
  // Root is not held back by permission bits, so the modes set below only matter when the tool
  // runs as someone else.
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to run the tool as another user";
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  fs::create_directory(dir.file("open"));
  ::chmod(dir.file("open").c_str(), 0777);
  // In a directory with mode 0777 and no sticky bit, another user could rename a file over this
  // one. The 0444 on the file itself must be what stops the tool.
  test::writeBytes(dir.file("open/locked.png"), {'o', 'l', 'd'});
  ::chmod(dir.file("open/locked.png").c_str(), 0444);
  fs::create_directory(dir.file("closed"));
  test::writeBytes(dir.file("closed/shared.png"), {'o', 'l', 'd'});
  ::chmod(dir.file("closed/shared.png").c_str(), 0666);

  // The build tree may lie where that user cannot go (a checkout in /root): run a copy.
  const std::string program = dir.file("edgewick");
  fs::copy_file(EDGEWICK_BINARY, program);
  ::chmod(program.c_str(), 0755);

  // A file the user may not write stays as it is, though the directory would allow a rename.
  RunResult result = runEdgewick({dir.file("in.png"), dir.file("open/locked.png"), "0,0,0,0", "1"},
                                 true, {}, program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(test::readBytes(dir.file("open/locked.png")),
            (std::vector<unsigned char>{'o', 'l', 'd'}));
  EXPECT_EQ(filesIn(dir.file("open")), std::vector<std::string>{"locked.png"});

  // A file the user may write, in a directory where no temporary file can be made, is written
  // over in place.
  result = runEdgewick({dir.file("in.png"), dir.file("closed/shared.png"), "0,0,0,0", "1"}, true,
                       {}, program);
  // Together with the listing below, this shows that the missing right to create files in closed/
  // does not matter when the output itself is writable.
  EXPECT_EQ(result.status, 0);
  expectFramed(dir.file("in.png"), dir.file("closed/shared.png"), {0, 0, 0, 0, 1});
  EXPECT_EQ(filesIn(dir.file("closed")), std::vector<std::string>{"shared.png"});

  // A new file cannot be made there at all.
  result = runEdgewick({dir.file("in.png"), dir.file("closed/new.png"), "0,0,0,0", "1"}, true, {},
                       program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(filesIn(dir.file("closed")), std::vector<std::string>{"shared.png"});
}

TEST(FrameJob, LosesNothingWhenTheDiskIsFull) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
  // Declared before tiny and so destroyed after it: the directory outlives the file system mounted
  // inside it.
  const TempDir dir;
  // About 100 KiB of incompressible PNG on 160 KiB: the original fits, it and its framed copy
  // do not.
  const test::TinyFileSystem tiny(dir.file("tiny"), "size=160k");
  if (!tiny.mounted()) GTEST_SKIP() << "cannot mount tmpfs here";
  test::writePngFile(test::makeNoise(160, 160).get(), dir.file("tiny/photo.png"));
  test::writeBytes(dir.file("tiny/old.png"), {'o', 'l', 'd'});
  const std::vector<unsigned char> photo = test::readBytes(dir.file("tiny/photo.png"));
  // Guards the premise of the test: two files of over 90,000 bytes need more than 180,000, while
  // the file system holds 160 x 1024 = 163,840. A smaller photo could leave room for both.
  ASSERT_GT(photo.size(), 90'000u);

  // The output is in turn the input itself, another existing file and a new name. Each run must
  // leave the disk as it found it, which also gives the next one the same starting point.
  for (const char* output : {"photo.png", "old.png", "new.png"}) {
    SCOPED_TRACE(output);
    const RunResult result =
        runEdgewick({dir.file("tiny/photo.png"), dir.file("tiny/") + output, "0,0,0,0", "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(test::readBytes(dir.file("tiny/photo.png")), photo);
    EXPECT_EQ(test::readBytes(dir.file("tiny/old.png")),
              (std::vector<unsigned char>{'o', 'l', 'd'}));
    // A leftover partial file would appear here, and new.png must not exist even after the run
    // that names it.
    EXPECT_EQ(filesIn(dir.file("tiny")), (std::vector<std::string>{"old.png", "photo.png"}));
  }
}

}  // namespace
}  // namespace edgewick
