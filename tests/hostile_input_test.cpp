// Inputs built to break or exhaust a decoder: each must end cleanly, without touching the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "io/file_handle.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

using test::Chunk;

const std::vector<unsigned char> kOld = {'o', 'l', 'd'};

std::vector<unsigned char> pngOf(gdImagePtr image, const test::TempDir& dir) {
  test::writePngFile(image, dir.file("made.png"));
  return test::readBytes(dir.file("made.png"));
}

// Runs the tool on `input` over an existing output and expects a clean failure.
void expectRejected(const test::TempDir& dir, const std::vector<unsigned char>& input) {
  test::writeBytes(dir.file("in.png"), input);
  test::writeBytes(dir.file("out.png"), kOld);
  const test::RunResult result =
      test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "1,2,3,4", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(test::readBytes(dir.file("out.png")), kOld);
  // No temporary left behind.
  EXPECT_EQ(test::filesIn(dir.path()), (std::vector<std::string>{"in.png", "made.png", "out.png"}));
}

TEST(HostileInput, TruncatedFilesFailWhereverTheyAreCut) {
  const test::TempDir dir;
  std::vector<unsigned char> png = pngOf(test::makeTrueColor(20, 20).get(), dir);
  std::vector<Chunk> chunks = test::chunksOf(png);
  chunks.insert(chunks.begin() + 1, Chunk{"tEXt", {'k', 0, 'v'}});
  png = test::assemblePng(chunks);

  std::vector<std::size_t> cuts = {0, 1, 8, png.size() - 1};
  std::size_t at = 8;
  for (const Chunk& chunk : chunks) {
    cuts.push_back(at + 6);                          // inside the header
    cuts.push_back(at + 8 + chunk.data.size() / 2);  // inside the data
    at += 12 + chunk.data.size();
    if (at < png.size()) cuts.push_back(at);  // on a chunk boundary
  }
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(png.size()));
    expectRejected(dir, {png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut)});
  }
}

TEST(HostileInput, ImageDataSplitByAnotherChunkFailsAsInLibgd) {
  const test::TempDir dir;
  // libgd writes IHDR, pHYs, one IDAT and IEND.
  const std::vector<Chunk> chunks = test::chunksOf(pngOf(test::makeNoise(40, 40).get(), dir));
  ASSERT_EQ(chunks.size(), 4u);
  ASSERT_EQ(chunks[2].type, "IDAT");
  const std::vector<unsigned char>& data = chunks[2].data;
  const auto half = static_cast<std::ptrdiff_t>(data.size() / 2);
  for (const char* between : {"tEXt", "tIME", "prVt"}) {
    SCOPED_TRACE(between);
    const std::vector<unsigned char> split =
        test::assemblePng({chunks[0], Chunk{"IDAT", {data.begin(), data.begin() + half}},
                           Chunk{between, {'k', 0, 'v', 'a', 'l', 'u', 'e'}},
                           Chunk{"IDAT", {data.begin() + half, data.end()}}, chunks.back()});
    test::writeBytes(dir.file("split.png"), split);
    EXPECT_FALSE(test::loadPng(dir.file("split.png"))) << "libgd decodes it after all";
    std::filesystem::remove(dir.file("split.png"));
    expectRejected(dir, split);
  }
}

// A child's peak memory: the sanitizers' own bookkeeping comes on top.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSanitizerKilobytes = 100 * 1024;
#else
constexpr long kSanitizerKilobytes = 0;
#endif

TEST(HostileInput, ChunksDeclaredLongerThanTheFileCostNothing) {
  const test::TempDir dir;
  const std::vector<unsigned char> png = pngOf(test::makeTrueColor(4, 4).get(), dir);
  const std::vector<Chunk> chunks = test::chunksOf(png);
  for (const char* type : {"tEXt", "zTXt", "iTXt", "pCAL", "sCAL", "sPLT"}) {
    SCOPED_TRACE(type);
    // The signature, IHDR, then a header that declares 0x3FFFFFFF bytes and 16 bytes of them.
    std::vector<unsigned char> input = test::assemblePng({chunks[0]});
    const unsigned char header[] = {0x3F, 0xFF, 0xFF, 0xFF};
    input.insert(input.end(), std::begin(header), std::end(header));
    input.insert(input.end(), type, type + 4);
    input.resize(input.size() + 16, 'k');
    ASSERT_EQ(input.size(), 57u);
    test::writeBytes(dir.file("in.png"), input);
    test::writeBytes(dir.file("out.png"), kOld);
    const test::RunResult result =
        test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "1,2,3,4", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_LT(result.peakKilobytes, 20 * 1024 + kSanitizerKilobytes);
    EXPECT_EQ(test::readBytes(dir.file("out.png")), kOld);
  }
}

// What an input consists of: some bytes, then `junk` random bytes made on the fly, so that the
// test process never holds them (a child's peak memory counts the parent's at the fork).
struct Content {
  std::vector<unsigned char> prefix;
  std::size_t junk = 0;
};

// Hands `content` to `write` piece by piece; stops early when `write` returns false.
template <typename Write>
void produce(const Content& content, Write write) {
  if (!content.prefix.empty() && !write(content.prefix.data(), content.prefix.size())) return;
  std::mt19937_64 random(3);
  std::vector<std::uint64_t> block(8192);
  for (std::size_t left = content.junk; left > 0;) {
    for (std::uint64_t& value : block) value = random();
    const std::size_t size = std::min(left, block.size() * 8);
    if (!write(reinterpret_cast<const unsigned char*>(block.data()), size)) return;
    left -= size;
  }
}

// Feeds a FIFO from a thread: the content, then, if asked to hold it open, nothing more until
// the feeder is destroyed (a writer that never closes). A reader that goes away ends the feeding.
class PipeFeeder {
 public:
  PipeFeeder(const std::string& path, const Content& content, bool holdOpen)
      : thread_([this, path, &content, holdOpen] {
          const int fd = ::open(path.c_str(), O_WRONLY);
          if (fd < 0) return;
          produce(content, [fd](const unsigned char* bytes, std::size_t size) {
            while (size > 0) {
              const ssize_t written = ::write(fd, bytes, size);
              if (written <= 0) return false;  // EPIPE: the reader has seen enough
              bytes += written;
              size -= static_cast<std::size_t>(written);
            }
            return true;
          });
          if (holdOpen) {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return done_; });
          }
          ::close(fd);
        }) {}
  ~PipeFeeder() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    released_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
  std::thread thread_;
};

TEST(HostileInput, ReadsNoMoreThanThePng) {
  ::signal(SIGPIPE, SIG_IGN);  // feeders whose reader stops early
  const test::TempDir dir;
  const std::vector<unsigned char> png = pngOf(test::makeTrueColor(30, 20).get(), dir);
  test::writeBytes(dir.file("plain.png"), png);
  ASSERT_EQ(
      test::runEdgewick({dir.file("plain.png"), dir.file("expected.png"), "1,2,3,4", "1"}).status,
      0);
  const std::vector<unsigned char> expected = test::readBytes(dir.file("expected.png"));
  constexpr std::size_t kHundredMegabytes = std::size_t{100} << 20;
  const Content junk{{}, kHundredMegabytes};
  const Content appended{png, kHundredMegabytes};
  const Content whole{png, 0};
  const Content truncated{{png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)},
                          0};

  enum class Via { kFile, kPipe, kPipeHeldOpen, kZeroDevice };
  struct Case {
    const char* name;
    Via via;
    const Content* content;
    int status;
  };
  const Case cases[] = {
      {"/dev/zero", Via::kZeroDevice, nullptr, 1},
      {"random bytes in a file", Via::kFile, &junk, 1},
      {"random bytes on a pipe", Via::kPipe, &junk, 1},
      {"data after IEND in a file", Via::kFile, &appended, 0},
      {"data after IEND on a pipe", Via::kPipe, &appended, 0},
      {"a pipe never closed after IEND", Via::kPipeHeldOpen, &whole, 0},
      {"truncated in a file", Via::kFile, &truncated, 1},
      {"truncated on a pipe", Via::kPipe, &truncated, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("in"));
    std::filesystem::remove(dir.file("out.png"));
    std::optional<PipeFeeder> feeder;
    std::string input = dir.file("in");
    if (c.via == Via::kZeroDevice) {
      input = "/dev/zero";
    } else if (c.via == Via::kFile) {
      const io::FilePtr file{std::fopen(input.c_str(), "wb")};
      produce(*c.content, [&file](const unsigned char* bytes, std::size_t size) {
        return std::fwrite(bytes, 1, size, file.get()) == size;
      });
    } else {
      ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
      feeder.emplace(input, *c.content, c.via == Via::kPipeHeldOpen);
    }
    const test::RunResult result = test::runEdgewick({input, dir.file("out.png"), "1,2,3,4", "1"});
    feeder.reset();
    EXPECT_EQ(result.status, c.status);
    EXPECT_LT(result.peakKilobytes, 50 * 1024 + kSanitizerKilobytes);
    if (c.status == 0) {
      EXPECT_TRUE(test::readBytes(dir.file("out.png")) == expected);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
    }
  }
}

TEST(HostileInput, ImpossibleDimensionsFail) {
  const test::TempDir dir;
  const std::vector<unsigned char> small = pngOf(test::makeTrueColor(4, 4).get(), dir);
  std::vector<Chunk> chunks = test::chunksOf(small);
  // 100000 x 100000, 8-bit RGBA: 40 GB of pixels behind a few bytes.
  chunks[0].data = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 6, 0, 0, 0};
  expectRejected(dir, test::assemblePng(chunks));
}

TEST(HostileInput, InputLargerThanMemoryFails) {
  // Only where the kernel refuses an allocation larger than memory; one that always overcommits
  // would let the read fill memory instead.
  std::ifstream policy("/proc/sys/vm/overcommit_memory");
  int overcommit = 1;
  policy >> overcommit;
  if (overcommit == 1) GTEST_SKIP() << "the kernel overcommits every allocation";
  const test::TempDir dir;
  // A sparse file: a terabyte to the file system, almost nothing on disk.
  test::writeBytes(dir.file("huge.png"), {});
  std::filesystem::resize_file(dir.file("huge.png"), std::uintmax_t{1} << 40);
  // Under AddressSanitizer an impossible allocation must fail as it does without it.
  ::setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
  const test::RunResult result =
      test::runEdgewick({dir.file("huge.png"), dir.file("out.png"), "1,2,3,4", "1"});
  ::unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
}

// Compressed text is inflated by the tool, once, and libpng is shown a stand-in for what it
// need not inflate again: what it prints, and what is carried, are as if it had read each.
TEST(HostileInput, CompressedTextIsJudgedOnceAsLibpngWouldJudgeIt) {
  const test::TempDir dir;
  const ImagePtr image = test::makeTrueColor(4, 4);
  const std::vector<Chunk> plain = test::chunksOf(pngOf(image.get(), dir));
  const auto packed = [](const std::string& text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<unsigned char> out(size);
    EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                        static_cast<uLong>(text.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
  };
  const std::string text(200'000, 'a');
  const std::vector<unsigned char> sound = packed(text);
  std::vector<unsigned char> cut(sound.begin(), sound.end() - 10);
  std::vector<unsigned char> badAdler = sound;
  badAdler.back() ^= 0x5A;
  std::vector<unsigned char> badHeader = sound;
  badHeader[0] = 0x12;
  // The fields before the stream, then the stream.
  const auto chunkOf = [](const char* type, std::string_view fields,
                          const std::vector<unsigned char>& stream) {
    std::vector<unsigned char> data(fields.size() + stream.size());
    std::copy(fields.begin(), fields.end(), data.begin());
    std::copy(stream.begin(), stream.end(),
              data.begin() + static_cast<std::ptrdiff_t>(fields.size()));
    return Chunk{type, data};
  };
  using namespace std::string_view_literals;
  const auto zTXt = [&](const std::vector<unsigned char>& stream) {
    return chunkOf("zTXt", "Comment\0\0"sv, stream);
  };
  const auto iTXt = [&](const std::vector<unsigned char>& stream) {
    return chunkOf("iTXt", "Title\0\1\0en\0\0"sv, stream);
  };
  const auto iCCP = [&](const std::vector<unsigned char>& stream) {
    return chunkOf("iCCP", "ICC\0\0"sv, stream);
  };
  struct Case {
    const char* name;
    Chunk chunk;
    bool carried;
  };
  const Case cases[] = {
      {"a sound zTXt", zTXt(sound), true},
      {"a zTXt cut short", zTXt(cut), false},
      {"a zTXt with a bad Adler-32", zTXt(badAdler), false},
      {"a zTXt with a bad zlib header", zTXt(badHeader), false},
      {"a sound compressed iTXt", iTXt(sound), true},
      {"a compressed iTXt cut short", iTXt(cut), false},
      {"an iCCP that does not inflate", iCCP(badHeader), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> chunks = plain;
    chunks.insert(chunks.begin() + 1, c.chunk);
    test::writeBytes(dir.file("in.png"), test::assemblePng(chunks));
    const test::RunResult result =
        test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "9,9,9,0", "0"});
    const test::RunResult libgd =
        test::runEdgewick({dir.file("in.png")}, false, {}, EDGEWICK_LIBGD_DECODE);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, libgd.err);
    const std::vector<Chunk> written = test::chunksOf(test::readBytes(dir.file("out.png")));
    EXPECT_EQ(std::count(written.begin(), written.end(), c.chunk), c.carried ? 1 : 0);
    // What is written reads back without a word.
    EXPECT_EQ(test::runEdgewick({dir.file("out.png")}, false, {}, EDGEWICK_LIBGD_DECODE).err, "");
  }
}

TEST(HostileInput, CompressedTextBombFramesWithinBoundedMemory) {
  const test::TempDir dir;
  const ImagePtr image = test::makeTrueColor(4, 4);
  std::vector<Chunk> chunks = test::chunksOf(pngOf(image.get(), dir));

  // Each zTXt chunk makes libpng inflate 8 MB, and warn that it stopped at its limit.
  const std::vector<unsigned char> zeros(8'000'000, 0);
  uLongf packedSize = compressBound(static_cast<uLong>(zeros.size()));
  std::vector<unsigned char> packed(packedSize);
  ASSERT_EQ(
      compress2(packed.data(), &packedSize, zeros.data(), static_cast<uLong>(zeros.size()), 9),
      Z_OK);
  packed.resize(packedSize);
  // Keyword, its terminating NUL and compression method 0 go before the stream.
  const unsigned char keyword[] = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  packed.insert(packed.begin(), std::begin(keyword), std::end(keyword));
  const Chunk bomb{"zTXt", packed};
  chunks.insert(chunks.begin() + 1, 20, bomb);
  test::writeBytes(dir.file("bomb.png"), test::assemblePng(chunks));

  const test::RunResult result =
      test::runEdgewick({dir.file("bomb.png"), dir.file("out.png"), "9,9,9,0", "0"});
  EXPECT_EQ(result.status, 0);
  // libpng inflates each as far as its limit, and says so as it does under libgd, until the run
  // has inflated all it will: of the chunks past that, nothing is inflated or said. So standard
  // error is the start of libgd's, a line for each chunk within the budget.
  const test::RunResult libgd =
      test::runEdgewick({dir.file("bomb.png")}, false, {}, EDGEWICK_LIBGD_DECODE);
  EXPECT_FALSE(result.err.empty());
  EXPECT_LT(result.err.size(), libgd.err.size());
  EXPECT_TRUE(libgd.err.starts_with(result.err)) << result.err;
  EXPECT_LT(result.peakKilobytes, 100 * 1024 + kSanitizerKilobytes);
  // libpng warns of each that it could not inflate it all, so none is carried; the image is as
  // without them.
  const std::vector<unsigned char> out = test::readBytes(dir.file("out.png"));
  const std::vector<Chunk> written = test::chunksOf(out);
  EXPECT_EQ(std::count(written.begin(), written.end(), bomb), 0);
  test::writeBytes(dir.file("plain.png"), pngOf(image.get(), dir));
  ASSERT_EQ(
      test::runEdgewick({dir.file("plain.png"), dir.file("plain-out.png"), "9,9,9,0", "0"}).status,
      0);
  EXPECT_TRUE(test::imageData(out) == test::imageData(test::readBytes(dir.file("plain-out.png"))));
}

}  // namespace
}  // namespace edgewick
