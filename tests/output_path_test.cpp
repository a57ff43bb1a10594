// Where the output path leads, and what the file there keeps: long directory paths, mounts and
// sticky directories that refuse a rename, ACLs, extended attributes and foreign groups, file
// systems that copy on write, descriptors the shell opened, hard links, links planted in shared
// directories, power cuts, and input pipes shared by several runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>

#include "io/platform.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

namespace fs = std::filesystem;
using test::filesIn;
using test::runEdgewick;
using test::RunResult;
using test::TempDir;

const std::vector<unsigned char> kOld = {'o', 'l', 'd'};

// What a clean run writes for `input`, for comparing with runs that took another way.
std::vector<unsigned char> framedBytes(const TempDir& dir, const std::string& input) {
  const std::string expected = dir.file("expected.png");
  EXPECT_EQ(runEdgewick({input, expected, "0,0,0,0", "1"}).status, 0);
  std::vector<unsigned char> bytes = test::readBytes(expected);
  fs::remove(expected);
  return bytes;
}

std::string attribute(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t length = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (length < 0) return "<none>";
  value.resize(static_cast<std::size_t>(length));
  return value;
}

// A POSIX access ACL as the kernel stores it (system.posix_acl_access): its entries in the
// kernel's order, each a tag, permissions and an id (none for all but named users and groups).
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id = 0xFFFFFFFF;
};
std::string rawAcl(std::initializer_list<AclEntry> entries) {
  std::string value;
  const auto put16 = [&value](std::uint16_t v) { value.append(reinterpret_cast<char*>(&v), 2); };
  const auto put32 = [&value](std::uint32_t v) { value.append(reinterpret_cast<char*>(&v), 4); };
  put32(2);  // version
  for (const AclEntry& entry : entries) put16(entry.tag), put16(entry.permissions), put32(entry.id);
  return value;
}
constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kGroup = 0x04, kMask = 0x10, kOthers = 0x20;

// For mode 0640 plus read access for `user`.
std::string accessAcl(std::uint32_t user) {
  return rawAcl({{kOwner, 6}, {kUser, 4, user}, {kGroup, 4}, {kMask, 4}, {kOthers, 0}});
}

TEST(OutputPath, ADirectoryPathNearPathMaxStillGetsATemporary) {
  const TempDir dir;
  std::string deep = dir.path().string();
  while (deep.size() < 4000) {
    deep += "/" + std::string(100, 'd');
    ASSERT_TRUE(fs::create_directory(deep));
  }
  const std::string input = dir.file("in.png");
  test::writePngFile(test::makeTrueColor(12, 12).get(), input);
  const std::string output = deep + "/out.png";
  test::writeBytes(output, kOld);
  ASSERT_EQ(::link(output.c_str(), dir.file("hardlink").c_str()), 0);

  const RunResult result = runEdgewick({input, output, "0,0,0,0", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::readBytes(output), framedBytes(dir, input));
  // Replaced, not written over: the other name keeps the old image.
  EXPECT_EQ(test::readBytes(dir.file("hardlink")), kOld);
  EXPECT_EQ(filesIn(deep), std::vector<std::string>{"out.png"});
}

TEST(OutputPath, AMissingOrFileParentFailsBeforeAnyWork) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  for (const std::string& output : {std::string{}, dir.file("nodir/out.png"),
                                    dir.file("in.png/out.png"), dir.path().string()}) {
    SCOPED_TRACE(output);
    const RunResult result = runEdgewick({dir.file("in.png"), output, "0,0,0,0", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.png"});
  }
}

TEST(OutputPath, KeepsTheAclAndExtendedAttributesOfAReplacedFile) {
  if (io::portableBuild()) GTEST_SKIP() << "the portable build knows no extended attributes";
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  const std::string output = dir.file("out.png");
  test::writeBytes(output, kOld);
  ::chmod(output.c_str(), 0640);
  const std::string acl = accessAcl(4321);
  if (::setxattr(output.c_str(), "user.origin", "scanner", 7, 0) != 0 ||
      ::setxattr(output.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no ACLs or user attributes";
  }
  const RunResult result = runEdgewick({dir.file("in.png"), output, "0,0,0,0", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::readBytes(output), framedBytes(dir, dir.file("in.png")));
  EXPECT_EQ(attribute(output, "user.origin"), "scanner");
  EXPECT_EQ(attribute(output, "system.posix_acl_access"), acl);
  struct stat status {};
  ::stat(output.c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// An ACL that denies the owning group what its mask grants others: the new file must not grant
// the group the mask, on a build that copies ACLs (the Linux one) and on one that cannot (the
// portable one writes the very file where it stands).
TEST(OutputPath, AnAclThatDeniesTheGroupStillDeniesItAfterwards) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  const std::string output = dir.file("out.png");
  test::writeBytes(output, kOld);
  ::chmod(output.c_str(), 0600);
  // Nobody may read and write it, the owning group nothing, and the mask, which the mode's group
  // bits show, rw.
  const std::string acl =
      rawAcl({{kOwner, 6}, {kUser, 6, test::kNobody}, {kGroup, 0}, {kMask, 6}, {kOthers, 0}});
  if (::setxattr(output.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no ACLs";
  }
  const RunResult result = runEdgewick({dir.file("in.png"), output, "0,0,0,0", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::readBytes(output), framedBytes(dir, dir.file("in.png")));
  EXPECT_EQ(attribute(output, "system.posix_acl_access"), acl);
}

TEST(OutputPath, AFileOfAForeignGroupIsWrittenWhereItStands) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to run the tool as another user";
  const TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  const std::string program = dir.file("edgewick");
  fs::copy_file(EDGEWICK_BINARY, program);
  ::chmod(program.c_str(), 0755);
  const std::vector<unsigned char> framed = framedBytes(dir, dir.file("in.png"));

  // The user's own file, but of a group the user is not in: a new file would be of the user's
  // group, readable by people the old one kept out.
  const std::string output = dir.file("report.png");
  test::writeBytes(output, kOld);
  ASSERT_EQ(::chown(output.c_str(), test::kNobody, 5000), 0);
  ::chmod(output.c_str(), 0660);
  RunResult result = runEdgewick({dir.file("in.png"), output, "0,0,0,0", "1"}, true, {}, program);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::readBytes(output), framed);
  struct stat status {};
  ::stat(output.c_str(), &status);
  EXPECT_EQ(status.st_gid, 5000u);
  EXPECT_EQ(status.st_mode & 07777, 0660u);

  // Someone else's writable file in a sticky directory may have been left there for the run to
  // write into: it is left alone.
  fs::create_directory(dir.file("shared"));
  ::chmod(dir.file("shared").c_str(), 01777);
  const std::string theirs = dir.file("shared/theirs.png");
  test::writeBytes(theirs, kOld);
  ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
  ::chmod(theirs.c_str(), 0666);
  result = runEdgewick({dir.file("in.png"), theirs, "0,0,0,0", "1"}, true, {}, program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(test::readBytes(theirs), kOld);
  ::stat(theirs.c_str(), &status);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(filesIn(dir.file("shared")), std::vector<std::string>{"theirs.png"});
}

TEST(OutputPath, AFileMountedOverTheOutputIsWrittenThroughTheMount) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to mount";
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  test::writeBytes(dir.file("host.png"), kOld);
  test::writeBytes(dir.file("out.png"), kOld);
  if (::mount(dir.file("host.png").c_str(), dir.file("out.png").c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here";
  }
  const RunResult result = runEdgewick({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"});
  const std::vector<unsigned char> host = test::readBytes(dir.file("host.png"));
  const bool stillMounted = ::umount(dir.file("out.png").c_str()) == 0;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(stillMounted);
  EXPECT_EQ(host, framedBytes(dir, dir.file("in.png")));
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"host.png", "in.png", "out.png"}));
}

TEST(OutputPath, ReplacingAFileDoesNotOpenItForWriting) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  test::writeBytes(dir.file("out.png"), kOld);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.file("out.png").c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
  EXPECT_EQ(runEdgewick({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"}).status, 0);
  // The replaced file's watch ends (IN_IGNORED); nothing may say it was written.
  alignas(inotify_event) char events[4096];
  const ssize_t length = ::read(watch, events, sizeof events);
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    EXPECT_EQ(event->mask & (IN_CLOSE_WRITE | IN_MODIFY), 0u) << "the old file was written";
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ::close(watch);
}

// A file system of `type` (btrfs, ext4) in a file, mounted through a loop device for the
// test's lifetime.
class LoopFileSystem {
 public:
  LoopFileSystem(const TempDir& dir, const std::string& type)
      : image_(dir.file(type + ".img")), where_(dir.file("mnt")) {
    fs::create_directory(where_);
    const std::string make =
        "truncate -s 128M " + image_ + " && mkfs." + type + " -q " + image_ + " >/dev/null 2>&1";
    mounted_ = std::system(make.c_str()) == 0 && mount();
  }
  ~LoopFileSystem() {
    if (mounted_) ::umount(where_.c_str());
  }
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  std::string file(const std::string& name) const { return where_ + "/" + name; }

  // Stops the file system dead, as a power cut would: what is not on the disk yet is lost, the
  // journal's unwritten part included. Then mounts it again, as after the reboot.
  bool cutPowerAndRemount() {
    const int fd = ::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // FS_IOC_SHUTDOWN with FS_SHUTDOWN_FLAGS_NOLOGFLUSH, which ext4 and XFS both take; not in
    // every version of the kernel's headers.
    const unsigned long shutdown = _IOR('X', 125, std::uint32_t);
    std::uint32_t flags = 2;
    const bool cut = fd >= 0 && ::ioctl(fd, shutdown, &flags) == 0;
    if (fd >= 0) ::close(fd);
    mounted_ = ::umount(where_.c_str()) != 0;
    return cut && !mounted_ && released() && (mounted_ = mount());
  }

 private:
  // A mount namespace made meanwhile by another test (unshare -m) holds a copy of the mount, and
  // with it the shut-down file system, until it ends; mounting the image again before then would
  // reuse its loop device and give that file system back, still shut down.
  bool released() {
    const std::string command = "for i in $(seq 200); do [ -z \"$(losetup -j " + image_ +
                                ")\" ] && exit 0; sleep 0.05; done; exit 1";
    return std::system(command.c_str()) == 0;
  }

  bool mount() {
    const std::string command = "mount -o loop " + image_ + " " + where_ + " 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }

  std::string image_;
  std::string where_;
  bool mounted_ = false;
};

TEST(OutputPath, ACopyOnWriteDiskTooFullToRewriteTheFileLeavesItAlone) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to mount a file system";
  const TempDir dir;
  const LoopFileSystem btrfs(dir, "btrfs");
  if (!btrfs.mounted()) GTEST_SKIP() << "cannot make and mount btrfs here (mkfs.btrfs, loop)";
  test::writePngFile(test::makeNoise(900, 900).get(), dir.file("in.png"));
  const std::vector<unsigned char> framed = framedBytes(dir, dir.file("in.png"));
  // An old image as long as the new one: its blocks are there already, so reserving them
  // succeeds, but overwriting them on btrfs needs as many again.
  const std::vector<unsigned char> old(framed.size(), 'o');
  fs::create_directory(btrfs.file("photos"));
  test::writeBytes(btrfs.file("photos/out.png"), old);
  const std::string immutable = "chattr +i " + btrfs.file("photos");
  ASSERT_EQ(std::system(immutable.c_str()), 0) << "no temporary can be made in photos/";

  // With room to spare, the file is rewritten where it stands.
  RunResult result =
      runEdgewick({dir.file("in.png"), btrfs.file("photos/out.png"), "0,0,0,0", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::readBytes(btrfs.file("photos/out.png")), framed);

  test::writeBytes(btrfs.file("photos/out.png"), old);
  {
    std::ofstream filler(btrfs.file("filler"), std::ios::binary);
    const std::vector<char> block(1 << 16, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
  }
  ::sync();
  result = runEdgewick({dir.file("in.png"), btrfs.file("photos/out.png"), "0,0,0,0", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(test::readBytes(btrfs.file("photos/out.png")), old);
  const std::string mutableAgain = "chattr -i " + btrfs.file("photos");
  EXPECT_EQ(std::system(mutableAgain.c_str()), 0);
  EXPECT_EQ(filesIn(btrfs.file("photos")), std::vector<std::string>{"out.png"});
}

// An output that names a descriptor the shell opened is written through it, as cat would write:
// at its offset, after what is there, never truncating or replacing the file behind it.
TEST(OutputPath, ADescriptorIsWrittenThroughAsCatWould) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("a.png"));
  test::writePngFile(test::makePalette(9, 7).get(), dir.file("b.png"));
  test::writeBytes(dir.file("bad.png"), {'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 'G'});
  std::map<char, std::vector<unsigned char>> part = {{'a', framedBytes(dir, dir.file("a.png"))},
                                                     {'b', framedBytes(dir, dir.file("b.png"))},
                                                     {'H', {'H', 'E', 'A', 'D'}},
                                                     {'T', {'T', 'A', 'I', 'L'}}};
  struct Case {
    const char* script;    // $E frames $A, $B or $BAD with the band "0,0,0,0 1"; $F is the file
    const char* expected;  // the parts the file ends with, in order
    int status;
  };
  const Case cases[] = {
      {"$E $A /dev/stdout $S > $F", "a", 0},
      {"printf HEAD > $F; $E $A /dev/stdout $S >> $F", "Ha", 0},
      {"{ printf HEAD; $E $A /dev/stdout $S; $E $B /dev/stdout $S; printf TAIL; } > $F", "HabT", 0},
      {"$E $A /dev/fd/3 $S 3> $F", "a", 0},
      {"$E $A /dev/stderr $S 2> $F", "a", 0},
      {"$E $A /proc/self/fd/1 $S | cat > $F", "a", 0},
      {"printf HEAD > $F; $E $BAD /dev/stdout $S >> $F 2>/dev/null", "H", 1},
      {"$E $A /dev/fd/7 $S > $F", "", 1},  // not open
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove(dir.file("f"));
    const RunResult result = runEdgewick(
        {"-ec", c.script}, false,
        {std::string{"E="} + EDGEWICK_BINARY, "A=" + dir.file("a.png"), "B=" + dir.file("b.png"),
         "BAD=" + dir.file("bad.png"), "F=" + dir.file("f"), "S=0,0,0,0 1"},
        "/bin/sh");
    EXPECT_EQ(result.status, c.status) << result.err;
    std::vector<unsigned char> expected;
    for (const char* p = c.expected; *p != '\0'; ++p) {
      expected.insert(expected.end(), part[*p].begin(), part[*p].end());
    }
    EXPECT_EQ(test::readBytes(dir.file("f")), expected);
  }
}

TEST(OutputPath, AFullDiskBehindARedirectedStdoutIsCutBackToItsLength) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
  const TempDir dir;
  const test::TinyFileSystem tiny(dir.file("tiny"), "size=64k");
  if (!tiny.mounted()) GTEST_SKIP() << "cannot mount tmpfs here";
  test::writePngFile(test::makeNoise(160, 160).get(), dir.file("photo.png"));
  test::writeBytes(dir.file("tiny/log"), {'H', 'E', 'A', 'D'});
  const RunResult result =
      runEdgewick({"-c", "exec \"$0\" \"$1\" /dev/stdout 0,0,0,0 1 >> \"$2\"", EDGEWICK_BINARY,
                   dir.file("photo.png"), dir.file("tiny/log")},
                  false, {}, "/bin/sh");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(test::readBytes(dir.file("tiny/log")),
            (std::vector<unsigned char>{'H', 'E', 'A', 'D'}));
}

// When a look that tells a descriptor from a name fails, the run fails: the file the shell
// opened (>> log) is never taken for a plain name and replaced by a rename.
TEST(OutputPath, AFailedLookAtTheDescriptorsFailsClosed) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(30, 30).get(), dir.file("in.png"));
  const std::vector<unsigned char> header = {'l', 'o', 'g'};
  for (int call = 1; call <= 6; ++call) {
    SCOPED_TRACE(call);
    test::writeBytes(dir.file("log"), header);
    struct stat before {};
    ASSERT_EQ(::stat(dir.file("log").c_str(), &before), 0);
    const RunResult result = runEdgewick(
        {"-c", "exec \"$0\" \"$1\" /dev/stdout 0,0,0,0 1 >> \"$2\"", EDGEWICK_BINARY,
         dir.file("in.png"), dir.file("log")},
        false,
        {"ASAN_OPTIONS=verify_asan_link_order=0",
         std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY, "EDGEWICK_FAULT_FUNCTION=stat",
         "EDGEWICK_FAULT_AT=" + std::to_string(call), "EDGEWICK_FAULT_ERRNO=5"},
        "/bin/sh");
    struct stat after {};
    ASSERT_EQ(::stat(dir.file("log").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the shell's file was replaced";
    const std::vector<unsigned char> now = test::readBytes(dir.file("log"));
    ASSERT_GE(now.size(), header.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), now.begin()));
    if (result.status != 0) {
      EXPECT_EQ(now, header);
    }
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.png", "log"}));
  }
}

// A file-size limit fails the write behind a descriptor instead of ending the run half-way: the
// file appended to is cut back, and the bytes of one opened read-write are put back.
TEST(OutputPath, AFileSizeLimitBehindADescriptorLeavesTheFileAsItWas) {
  const TempDir dir;
  test::writePngFile(test::makeNoise(700, 700).get(), dir.file("photo.png"));
  const std::vector<unsigned char> before = {'h', 'e', 'a', 'd', 'e', 'r', '-', 'a',
                                             'n', 'd', '-', 'm', 'o', 'r', 'e'};
  for (const char* redirection : {">>", "1<>"}) {
    SCOPED_TRACE(redirection);
    test::writeBytes(dir.file("log"), before);
    const RunResult result =
        runEdgewick({"-c",
                     std::string{"ulimit -f 1000 && exec \"$0\" \"$1\" /dev/stdout 0,0,0,0 1 "} +
                         redirection + " \"$2\"",
                     EDGEWICK_BINARY, dir.file("photo.png"), dir.file("log")},
                    false, {}, "/bin/sh");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(test::readBytes(dir.file("log")), before);
  }
}

// Written over in place, a file whose new image and then old bytes both fail to be written
// exists only in the run's undo bytes: they are kept in a rescue file, named after the file's
// device and inode with varying letters after them, readable by its owner alone. A name planted
// for it, a system that gives no random bytes, or a TMPDIR where others could remove it (another
// user's link in a sticky directory, a directory anyone may write without the sticky bit) does
// not stop it: the next name, other letters, or the next place (/tmp), takes it.
TEST(OutputPath, TheDoubleFaultOfAnInPlaceWriteLeavesTheOldImageInARescueFile) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(30, 30).get(), dir.file("in.png"));
  const auto rescued = [&](const std::string& tmpdir, const std::string& also = "") {
    test::writeBytes(dir.file("out.png"), kOld);
    struct stat old {};
    EXPECT_EQ(::stat(dir.file("out.png").c_str(), &old), 0);
    std::vector<std::string> environment = {"ASAN_OPTIONS=verify_asan_link_order=0",
                                            std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY,
                                            "EDGEWICK_FAULT_NO_TEMPORARY=13",
                                            "TMPDIR=" + tmpdir,
                                            "EDGEWICK_FAULT_FUNCTION=pwrite",
                                            "EDGEWICK_FAULT_AT=1",
                                            "EDGEWICK_FAULT_ERRNO=5",
                                            "EDGEWICK_FAULT_ALSO=pwrite:2:5"};
    if (!also.empty()) environment.push_back(also);
    const RunResult result =
        runEdgewick({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"}, false, environment);
    EXPECT_EQ(result.status, 1);
    return "edgewick-rescue-" + std::to_string(old.st_dev) + "-" + std::to_string(old.st_ino) + "-";
  };
  const auto rescuesIn = [](const fs::path& place, const std::string& stem) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(place)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(stem) && name.size() == stem.size() + 6) found.push_back(name);
    }
    return found;
  };

  const TempDir rescues;
  // A name planted where the old, guessable one would have been.
  test::writeBytes(dir.file("out.png"), kOld);
  struct stat planted {};
  ASSERT_EQ(::stat(dir.file("out.png").c_str(), &planted), 0);
  test::writeBytes(rescues.file("edgewick-rescue-" + std::to_string(planted.st_dev) + "-" +
                                std::to_string(planted.st_ino)),
                   {'x'});
  const std::string stem = rescued(rescues.path().string());
  const std::vector<std::string> found = rescuesIn(rescues.path(), stem);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(test::readBytes(rescues.file(found[0])), kOld);
  struct stat kept {};
  ASSERT_EQ(::stat(rescues.file(found[0]).c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 0777, 0600u);
  fs::remove(rescues.file(found[0]));

  // No random bytes: getrandom interrupted every time, or refused by a seccomp filter, and no
  // /dev/urandom either.
  for (const char* noRandom : {"EDGEWICK_FAULT_NO_RANDOM=4", "EDGEWICK_FAULT_NO_RANDOM=38"}) {
    SCOPED_TRACE(noRandom);
    const std::string without = rescued(rescues.path().string(), noRandom);
    const std::vector<std::string> made = rescuesIn(rescues.path(), without);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(test::readBytes(rescues.file(made[0])), kOld);
    fs::remove(rescues.file(made[0]));
  }

  // A TMPDIR anyone may write, without the sticky bit: the rescue goes to /tmp instead.
  const TempDir open;
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  const std::string openStem = rescued(open.path().string());
  EXPECT_EQ(rescuesIn(open.path(), openStem), std::vector<std::string>{});
  std::vector<std::string> fromOpen = rescuesIn("/tmp", openStem);
  ASSERT_EQ(fromOpen.size(), 1u);
  EXPECT_EQ(test::readBytes("/tmp/" + fromOpen[0]), kOld);
  fs::remove("/tmp/" + fromOpen[0]);

  // TMPDIR a link in a sticky, world-writable directory, owned by another user: not followed.
  if (!test::runningAsRoot()) return;
  const TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  const TempDir elsewhere;
  const std::string link = shared.file("planted");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), test::kNobody, test::kNobody), 0);
  const std::string linkedStem = rescued(link);
  EXPECT_EQ(rescuesIn(elsewhere.path(), linkedStem), std::vector<std::string>{});
  std::vector<std::string> inTmp = rescuesIn("/tmp", linkedStem);
  ASSERT_EQ(inTmp.size(), 1u);
  EXPECT_EQ(test::readBytes("/tmp/" + inTmp[0]), kOld);
  fs::remove("/tmp/" + inTmp[0]);
}

// Writing over a file where it stands would change every other name of it: the input itself, or
// a backup's hard link. Where no temporary can be made, such a file is left alone.
// Some sandboxes and minimal containers have no /proc. The run there is the same: a replaced
// file is still replaced whole by a rename, with its attributes, and a FIFO still waits for a
// reader that comes late.
TEST(OutputPath, WithoutProcAFileIsStillReplacedWholeAndAFifoWaitsForItsReader) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reads its options, and LeakSanitizer the threads, in /proc";
#endif
  if (!test::runningAsRoot() ||
      std::system("unshare -m sh -c 'mount -t tmpfs none /proc' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and a mount namespace of its own (unshare -m)";
  }
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  const std::vector<unsigned char> framed = framedBytes(dir, dir.file("in.png"));
  const auto withoutProc = [&](const std::string& before, const std::string& output) {
    return runEdgewick({"-m", "sh", "-c", "mount -t tmpfs none /proc && " + before + "exec \"$@\"",
                        "sh", EDGEWICK_BINARY, dir.file("in.png"), output, "0,0,0,0", "1"},
                       false, {}, "/usr/bin/unshare");
  };

  const std::string output = dir.file("out.png");
  test::writeBytes(output, kOld);
  const bool attributes = ::setxattr(output.c_str(), "user.origin", "scanner", 7, 0) == 0;
  struct stat old {};
  ::stat(output.c_str(), &old);
  const RunResult replaced = withoutProc("", output);
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(test::readBytes(output), framed);
  struct stat now {};
  ::stat(output.c_str(), &now);
  EXPECT_NE(now.st_ino, old.st_ino) << "written over in place, not replaced";
  if (attributes && !io::portableBuild()) {
    EXPECT_EQ(attribute(output, "user.origin"), "scanner");
  }

  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const RunResult late =
      withoutProc("(sleep 0.3; cat '" + fifo + "' > '" + dir.file("got") + "') & ", fifo);
  EXPECT_EQ(late.status, 0) << late.err;
  for (int wait = 0; wait < 100 && test::readBytes(dir.file("got")) != framed; ++wait) {
    ::usleep(20'000);  // the reader finishes on its own
  }
  EXPECT_EQ(test::readBytes(dir.file("got")), framed);
}

TEST(OutputPath, AFileWithOtherNamesIsNotWrittenOverInPlace) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  const std::vector<unsigned char> input = test::readBytes(dir.file("in.png"));
  test::writeBytes(dir.file("out.png"), kOld);
  ASSERT_EQ(::link(dir.file("out.png").c_str(), dir.file("backup.png").c_str()), 0);
  ASSERT_EQ(::link(dir.file("in.png").c_str(), dir.file("same.png").c_str()), 0);
  const std::vector<std::string> noTemporary = {"ASAN_OPTIONS=verify_asan_link_order=0",
                                                std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY,
                                                "EDGEWICK_FAULT_NO_TEMPORARY=13"};
  for (const char* output : {"out.png", "same.png"}) {
    SCOPED_TRACE(output);
    const RunResult result =
        runEdgewick({dir.file("in.png"), dir.file(output), "0,0,0,0", "1"}, false, noTemporary);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(test::readBytes(dir.file("out.png")), kOld);
    EXPECT_EQ(test::readBytes(dir.file("backup.png")), kOld);
    EXPECT_EQ(test::readBytes(dir.file("in.png")), input);
    EXPECT_EQ(test::readBytes(dir.file("same.png")), input);
  }
}

// In a sticky directory everyone may write, only the caller's own links and the directory
// owner's are followed, as the kernel's protected_symlinks has it: anyone else's may have been
// planted to send root's run to a file of the planter's choosing.
TEST(OutputPath, ALinkSomeoneElsePlantedInASharedDirectoryIsNotFollowed) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to own links as another user";
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  test::writeBytes(dir.file("victim.txt"), kOld);
  fs::create_directory(dir.file("shared"));
  ::chmod(dir.file("shared").c_str(), 01777);
  fs::create_symlink(dir.file("victim.txt"), dir.file("shared/theirs.png"));
  ASSERT_EQ(::lchown(dir.file("shared/theirs.png").c_str(), test::kNobody, test::kNobody), 0);
  fs::create_symlink(dir.file("mine.png"), dir.file("shared/mine.png"));

  RunResult result =
      runEdgewick({dir.file("in.png"), dir.file("shared/theirs.png"), "0,0,0,0", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(test::readBytes(dir.file("victim.txt")), kOld);
  EXPECT_TRUE(fs::is_symlink(dir.file("shared/theirs.png")));

  result = runEdgewick({dir.file("in.png"), dir.file("shared/mine.png"), "0,0,0,0", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::readBytes(dir.file("mine.png")), framedBytes(dir, dir.file("in.png")));

  // The rule holds for every link on the way, a directory's as well as the last name's.
  fs::create_directory(dir.file("private"));
  test::writeBytes(dir.file("private/victim.png"), kOld);
  fs::create_symlink(dir.file("private"), dir.file("shared/their-dir"));
  ASSERT_EQ(::lchown(dir.file("shared/their-dir").c_str(), test::kNobody, test::kNobody), 0);
  result =
      runEdgewick({dir.file("in.png"), dir.file("shared/their-dir/victim.png"), "0,0,0,0", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(test::readBytes(dir.file("private/victim.png")), kOld);

  // A FIFO or a file anyone may write, planted there by someone else, receives nothing.
  ASSERT_EQ(::mkfifo(dir.file("shared/their.fifo").c_str(), 0666), 0);
  test::writeBytes(dir.file("shared/their.png"), kOld);
  for (const char* planted : {"shared/their.fifo", "shared/their.png"}) {
    SCOPED_TRACE(planted);
    ::chmod(dir.file(planted).c_str(), 0666);
    ASSERT_EQ(::chown(dir.file(planted).c_str(), test::kNobody, test::kNobody), 0);
    result = runEdgewick({dir.file("in.png"), dir.file(planted), "0,0,0,0", "1"});
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_EQ(test::readBytes(dir.file("shared/their.png")), kOld);
}

// Links are followed as the kernel follows them: 40 of them, and no more.
TEST(OutputPath, FortyLinksAreFollowedAndTheFortyFirstIsALoop) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(12, 12).get(), dir.file("in.png"));
  const std::vector<unsigned char> framed = framedBytes(dir, dir.file("in.png"));
  for (const int links : {40, 41}) {
    SCOPED_TRACE(links);
    const std::string base = "chain" + std::to_string(links) + "-";
    fs::create_symlink(dir.file("target" + std::to_string(links) + ".png"), dir.file(base + "1"));
    for (int i = 2; i <= links; ++i) {
      fs::create_symlink(dir.file(base + std::to_string(i - 1)),
                         dir.file(base + std::to_string(i)));
    }
    const RunResult result =
        runEdgewick({dir.file("in.png"), dir.file(base + std::to_string(links)), "0,0,0,0", "1"});
    if (links == 40) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(test::readBytes(dir.file("target40.png")), framed);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(fs::exists(dir.file("target41.png")));
    }
  }
}

// Once a run has exited 0, its output survives a power cut: the new file's data and its name
// are both on the disk, and no temporary comes back. Shut down right after the run without
// flushing the journal, the file system must come back with the new image, for a new output, a
// replaced one, and one written where it stands because the rename was refused (a bind mount),
// whose temporary was removed on the way; on ext4 and on btrfs, which commits names on its own
// schedule.
TEST(OutputPath, APowerCutRightAfterTheRunKeepsTheNewImage) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to mount a file system";
  const TempDir inputs;
  test::writePngFile(test::makeNoise(300, 300).get(), inputs.file("in.png"));
  const std::vector<unsigned char> framed = framedBytes(inputs, inputs.file("in.png"));
  for (const std::string type : {"ext4", "btrfs"}) {
    const TempDir dir;
    LoopFileSystem disk(dir, type);
    if (!disk.mounted()) {
      std::printf("cannot make and mount %s here (mkfs.%s, loop): not tried\n", type.c_str(),
                  type.c_str());
      continue;
    }
    enum class Case { kNew, kReplacing, kInPlace };
    for (const Case c : {Case::kNew, Case::kReplacing, Case::kInPlace}) {
      SCOPED_TRACE(type + (c == Case::kNew         ? ", a new file"
                           : c == Case::kReplacing ? ", replacing a file"
                                                   : ", written in place"));
      for (const std::string& name : filesIn(disk.file(""))) {
        if (name != "lost+found") fs::remove(disk.file(name));
      }
      const std::string out = disk.file("out.png");
      std::string written = out;
      if (c != Case::kNew) test::writeBytes(out, kOld);
      if (c == Case::kInPlace) {
        written = disk.file("held.png");
        test::writeBytes(written, kOld);
        ASSERT_EQ(::mount(written.c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0);
      }
      ::sync();
      const RunResult result = runEdgewick({inputs.file("in.png"), out, "0,0,0,0", "1"});
      if (c == Case::kInPlace) ::umount(out.c_str());
      ASSERT_EQ(result.status, 0) << result.err;
      if (!disk.cutPowerAndRemount()) {
        GTEST_SKIP() << "this kernel cannot shut " << type << " down, or its loop device stayed";
      }
      EXPECT_EQ(test::readBytes(written), framed);
      for (const std::string& name : filesIn(disk.file(""))) {
        EXPECT_FALSE(name.starts_with(".edgewick-")) << name << " came back";
      }
    }
  }
}

TEST(OutputPath, RunsInTurnFrameOnePngEachFromOnePipe) {
  const TempDir dir;
  test::writePngFile(test::makeTrueColor(40, 30).get(), dir.file("a.png"));
  test::writePngFile(test::makePalette(25, 20).get(), dir.file("b.png"));
  const std::string script = "cat '" + dir.file("a.png") + "' '" + dir.file("b.png") + "' | { '" +
                             EDGEWICK_BINARY + "' /dev/stdin '" + dir.file("a-out.png") +
                             "' 0,0,0,0 1 && '" + EDGEWICK_BINARY + "' /dev/stdin '" +
                             dir.file("b-out.png") + "' 0,0,0,0 1; }";
  const RunResult result = runEdgewick({"-c", script}, false, {}, "/bin/sh");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::readBytes(dir.file("a-out.png")), framedBytes(dir, dir.file("a.png")));
  EXPECT_EQ(test::readBytes(dir.file("b-out.png")), framedBytes(dir, dir.file("b.png")));
}

}  // namespace
}  // namespace edgewick
