// The image streamed through: every colour type and depth decoded to the pixels libgd gives
// (colour keys by PNG's own rule), the same failures and messages as libgd's, nothing written to
// a pipe from a broken input, and memory that does not grow with the image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "io/file_handle.h"
#include "png/chunk.h"
#include "png/write/encoder.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

using test::Chunk;
using test::RawPng;
using test::RunResult;
using test::TempDir;

int channelsOf(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

// Samples that differ across the image and cover the depth's range; for a palette, indices up to
// `topIndex`, which may lie beyond the palette.
RawPng sourceOf(int colourType, int bitDepth, int topIndex = 0) {
  RawPng png;
  png.width = 13;
  png.height = 11;
  png.colourType = colourType;
  png.bitDepth = bitDepth;
  const int channels = channelsOf(colourType);
  const std::uint32_t top = colourType == PNG_COLOR_TYPE_PALETTE
                                ? static_cast<std::uint32_t>(topIndex)
                                : (std::uint32_t{1} << bitDepth) - 1;
  for (int y = 0; y < png.height; ++y) {
    std::vector<std::uint16_t> row;
    for (int x = 0; x < png.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::uint32_t mix = static_cast<std::uint32_t>(x * 7919 + y * 104729 + c * 1299709);
        row.push_back(static_cast<std::uint16_t>(mix % (top + 1)));
      }
    }
    png.rows.push_back(row);
  }
  return png;
}

struct DecodeCase {
  std::string name;
  RawPng png;
  std::optional<std::vector<std::uint16_t>> rawKey;  // a tRNS key written as it stands
  int shortPalette = 0;  // palette entries left after writing, so that indices lie beyond it
};

// Which pixels PNG's rule makes transparent: those whose samples equal the key masked to the
// bit depth, compared at full depth.
std::vector<bool> keyedPixels(const RawPng& png, const std::vector<std::uint16_t>& key) {
  const auto mask = static_cast<std::uint16_t>((1u << png.bitDepth) - 1);
  const std::size_t channels = key.size();
  std::vector<bool> keyed;
  for (const auto& row : png.rows) {
    for (std::size_t at = 0; at < row.size(); at += channels) {
      bool same = true;
      for (std::size_t c = 0; c < channels; ++c) same = same && row[at + c] == (key[c] & mask);
      keyed.push_back(same);
    }
  }
  return keyed;
}

// libgd's decode of the file with its colour key applied by PNG's rule instead of its own.
ImagePtr expectedSource(const std::string& path, const DecodeCase& c) {
  ImagePtr decoded = test::loadPng(path);
  if (!decoded) return decoded;
  const std::optional<std::vector<std::uint16_t>>& key = c.rawKey ? c.rawKey : c.png.colourKey;
  if (!key) return decoded;
  const std::vector<bool> keyed = keyedPixels(c.png, *key);
  const int sx = gdImageSX(decoded.get());
  const int sy = gdImageSY(decoded.get());
  ImagePtr adjusted{gdImageCreateTrueColor(sx, sy)};
  gdImageAlphaBlending(adjusted.get(), 0);
  for (int y = 0; y < sy; ++y) {
    for (int x = 0; x < sx; ++x) {
      const int pixel = gdImageGetPixel(decoded.get(), x, y);
      const bool transparent = keyed[static_cast<std::size_t>(y * sx + x)];
      gdImageSetPixel(adjusted.get(), x, y,
                      gdTrueColorAlpha(
                          gdImageRed(decoded.get(), pixel), gdImageGreen(decoded.get(), pixel),
                          gdImageBlue(decoded.get(), pixel), transparent ? gdAlphaTransparent : 0));
    }
  }
  return adjusted;
}

// Writes the case's file: with libpng, and a key libpng will not write (one out of range)
// inserted as a raw tRNS chunk before the image data.
void writeCase(const DecodeCase& c, const std::string& path) {
  test::writeRawPng(c.png, path);
  if (!c.rawKey && c.shortPalette == 0) return;
  std::vector<Chunk> chunks = test::chunksOf(test::readBytes(path));
  if (c.shortPalette != 0) {
    for (Chunk& chunk : chunks) {
      if (chunk.type == "PLTE") chunk.data.resize(static_cast<std::size_t>(3 * c.shortPalette));
    }
    test::writeBytes(path, test::assemblePng(chunks));
    return;
  }
  Chunk trns{"tRNS", {}};
  for (std::uint16_t sample : *c.rawKey) {
    trns.data.push_back(static_cast<unsigned char>(sample >> 8));
    trns.data.push_back(static_cast<unsigned char>(sample));
  }
  const auto data = std::find_if(chunks.begin(), chunks.end(),
                                 [](const Chunk& chunk) { return chunk.type == "IDAT"; });
  chunks.insert(data, trns);
  test::writeBytes(path, test::assemblePng(chunks));
}

std::vector<DecodeCase> decodeCases() {
  std::vector<DecodeCase> cases;
  const auto add = [&cases](std::string name, RawPng png,
                            std::optional<std::vector<std::uint16_t>> rawKey = std::nullopt,
                            int shortPalette = 0) {
    for (const bool interlaced : {false, true}) {
      png.interlaced = interlaced;
      cases.push_back({name + (interlaced ? ", interlaced" : ""), png, rawKey, shortPalette});
    }
  };
  for (const int depth : {1, 2, 4, 8, 16}) {
    const std::string bits = std::to_string(depth) + "-bit";
    add("grey " + bits, sourceOf(PNG_COLOR_TYPE_GRAY, depth));
    RawPng keyed = sourceOf(PNG_COLOR_TYPE_GRAY, depth);
    keyed.colourKey = std::vector<std::uint16_t>{keyed.rows[2][5]};
    add("grey " + bits + " with a key", keyed);
  }
  // A 16-bit key whose high byte many pixels share: only the exact ones are transparent.
  RawPng grey16 = sourceOf(PNG_COLOR_TYPE_GRAY, 16);
  for (auto& row : grey16.rows) {
    for (auto& sample : row) sample = static_cast<std::uint16_t>(sample & 0x00FF);
  }
  grey16.colourKey = std::vector<std::uint16_t>{0x00FF};
  grey16.rows[1][1] = 0x00FF;
  add("grey 16-bit, key 0x00FF", grey16);
  // Keys beyond the depth are masked to it.
  RawPng grey2 = sourceOf(PNG_COLOR_TYPE_GRAY, 2);
  add("grey 2-bit, key 5", grey2, std::vector<std::uint16_t>{5});
  for (const int depth : {8, 16}) {
    const std::string bits = std::to_string(depth) + "-bit";
    add("RGB " + bits, sourceOf(PNG_COLOR_TYPE_RGB, depth));
    RawPng keyed = sourceOf(PNG_COLOR_TYPE_RGB, depth);
    keyed.colourKey =
        std::vector<std::uint16_t>{keyed.rows[3][6], keyed.rows[3][7], keyed.rows[3][8]};
    add("RGB " + bits + " with a key", keyed);
    add("grey and alpha " + bits, sourceOf(PNG_COLOR_TYPE_GRAY_ALPHA, depth));
    add("RGBA " + bits, sourceOf(PNG_COLOR_TYPE_RGB_ALPHA, depth));
  }
  // (0, 256, 0) in 8 bits: libgd would take it for (1, 0, 0).
  RawPng rgb = sourceOf(PNG_COLOR_TYPE_RGB, 8);
  rgb.rows[0][0] = 1, rgb.rows[0][1] = 0, rgb.rows[0][2] = 0;
  rgb.rows[0][3] = 0, rgb.rows[0][4] = 0, rgb.rows[0][5] = 0;
  add("RGB 8-bit, key (0, 256, 0)", rgb, std::vector<std::uint16_t>{0, 256, 0});
  for (const int depth : {1, 2, 4, 8}) {
    const std::string bits = std::to_string(depth) + "-bit";
    const int entries = 1 << depth;
    RawPng palette = sourceOf(PNG_COLOR_TYPE_PALETTE, depth, entries - 1);
    palette.paletteSize = entries;
    add("palette " + bits, palette);
    // A tRNS shorter than the palette, and indices beyond a palette cut short.
    palette.paletteAlpha = {0, 77};
    add("palette " + bits + " with alpha", palette);
    add("palette " + bits + " cut short", palette, std::nullopt, std::max(2, entries / 2));
  }
  return cases;
}

TEST(Streaming, EveryKindDecodesToLibgdsPixels) {
  const TempDir dir;
  const std::string input = dir.file("in.png");
  const std::string output = dir.file("out.png");
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    writeCase(c, input);
    const ImagePtr source = expectedSource(input, c);
    ASSERT_TRUE(source) << "libgd does not decode the fixture";
    for (const FrameSettings& settings :
         {FrameSettings{9, 8, 7, 0, -1}, FrameSettings{200, 100, 50, 30, 0},
          FrameSettings{1, 2, 3, 127, 1000}}) {
      SCOPED_TRACE("width " + std::to_string(settings.width));
      const std::string colour =
          std::to_string(settings.red) + "," + std::to_string(settings.green) + "," +
          std::to_string(settings.blue) + "," + std::to_string(settings.alpha);
      const RunResult result =
          test::runEdgewick({input, output, colour, std::to_string(settings.width)});
      ASSERT_EQ(result.status, 0) << result.err;
      const ImagePtr written = test::loadPng(output);
      ASSERT_TRUE(written);
      EXPECT_EQ(
          test::firstDifference(test::referenceFrame(source.get(), settings).get(), written.get()),
          "");
    }
  }
}

// libgd's decode of the file: its status and what it and libpng printed.
RunResult libgdDecode(const std::string& path) {
  return test::runEdgewick({path}, false, {}, EDGEWICK_LIBGD_DECODE);
}

TEST(Streaming, FailsAndReportsAsLibgdDoes) {
  const TempDir dir;
  RawPng plain = sourceOf(PNG_COLOR_TYPE_RGB_ALPHA, 8);
  plain.width = 200;
  plain.height = 150;
  plain.rows.clear();
  for (int y = 0; y < plain.height; ++y) {
    std::vector<std::uint16_t> row;
    for (int i = 0; i < plain.width * 4; ++i)
      row.push_back(static_cast<std::uint16_t>((i * y) % 251));
    plain.rows.push_back(row);
  }
  test::writeRawPng(plain, dir.file("plain.png"));
  std::vector<Chunk> chunks = test::chunksOf(test::readBytes(dir.file("plain.png")));
  chunks.insert(chunks.begin() + 1, Chunk{"tEXt", {'k', 0, 'v'}});
  chunks.insert(chunks.end() - 1, Chunk{"tIME", {0x07, 0xEA, 12, 23, 10, 0, 0}});
  const std::vector<unsigned char> good = test::assemblePng(chunks);
  plain.interlaced = true;
  test::writeRawPng(plain, dir.file("interlaced.png"));

  std::vector<std::pair<std::string, std::vector<unsigned char>>> inputs = {
      {"whole", good},
      {"interlaced", test::readBytes(dir.file("interlaced.png"))},
  };
  for (const std::size_t cut :
       {std::size_t{20}, std::size_t{60}, good.size() / 2, good.size() - 30, good.size() - 5}) {
    inputs.emplace_back(
        "cut at " + std::to_string(cut),
        std::vector<unsigned char>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  // An ancillary chunk too long for libpng is skipped with a warning, but only once its name has
  // passed libpng's check, which comes first.
  for (const std::string& name : {std::string{"a1cd"}, std::string{"a\x01"
                                                                   "cd"}}) {
    for (const bool afterImageData : {false, true}) {
      std::vector<Chunk> withLong = chunks;
      withLong.insert(afterImageData ? withLong.end() - 1 : withLong.begin() + 1,
                      Chunk{name, std::vector<unsigned char>(8'000'001, 'x')});
      inputs.emplace_back("8,000,001 bytes named " + name +
                              (afterImageData ? " after" : " before") + " the image data",
                          test::assemblePng(withLong));
    }
  }
  // What libpng says of chunks it reads past the image's pixels: text past its chunk cache, a
  // text or a private chunk too long for it, and a file cut inside a text between two IDATs.
  std::vector<Chunk> manyTexts = chunks;
  manyTexts.insert(manyTexts.begin() + 1, 1000, Chunk{"tEXt", {'k', 0, 'v'}});
  inputs.emplace_back("1,000 text chunks", test::assemblePng(manyTexts));
  for (const char* type : {"tEXt", "prVt"}) {
    std::vector<Chunk> withLong = chunks;
    withLong.insert(withLong.begin() + 1, Chunk{type, std::vector<unsigned char>(8'000'001, 'k')});
    inputs.emplace_back(std::string{"8,000,001 bytes of "} + type, test::assemblePng(withLong));
  }
  std::vector<Chunk> split;
  for (const Chunk& chunk : chunks) {
    if (chunk.type != "IDAT") {
      split.push_back(chunk);
      continue;
    }
    const auto half = chunk.data.begin() + static_cast<std::ptrdiff_t>(chunk.data.size() / 2);
    split.push_back(Chunk{"IDAT", {chunk.data.begin(), half}});
    split.push_back(Chunk{"tEXt", std::vector<unsigned char>(400, 't')});
    split.push_back(Chunk{"IDAT", {half, chunk.data.end()}});
  }
  const std::vector<unsigned char> splitPng = test::assemblePng(split);
  const std::size_t textEnd = test::assemblePng({split.begin(), split.end() - 3}).size();
  inputs.emplace_back(
      "cut inside a text between two IDATs",
      std::vector<unsigned char>(splitPng.begin(),
                                 splitPng.begin() + static_cast<std::ptrdiff_t>(textEnd - 200)));
  // A wrong CRC in each chunk: fatal in a critical one, a warning in an ancillary one.
  std::size_t at = 8;
  for (const Chunk& chunk : chunks) {
    std::vector<unsigned char> damaged = good;
    damaged[at + 8 + chunk.data.size()] ^= 0x55;
    inputs.emplace_back("bad CRC in " + chunk.type, damaged);
    at += 12 + chunk.data.size();
  }
  // A wrong CRC just after chunks whose CRC was right: held and checked ahead of libpng, or too
  // long to hold, past libpng's chunk cache, and compressed text after the image data.
  const auto withBadCrcLast = [&](std::vector<Chunk> added, bool afterImageData) {
    std::vector<Chunk> all = chunks;
    const auto where = afterImageData ? all.end() - 1 : all.begin() + 1;
    const std::size_t from = test::assemblePng({all.begin(), where}).size();
    all.insert(where, added.begin(), added.end());
    std::vector<unsigned char> bytes = test::assemblePng(all);
    bytes[from + test::assemblePng(added).size() - 8 - 1] ^= 0x55;  // the last one's CRC
    return bytes;
  };
  const std::vector<unsigned char> text{'k', 0, 'v'};
  for (const std::size_t length : {std::size_t{3}, std::size_t{65'536}, std::size_t{65'537}}) {
    inputs.emplace_back(
        "bad CRC in " + std::to_string(length) + " bytes after a text",
        withBadCrcLast(
            {Chunk{"tEXt", text}, Chunk{"prVt", std::vector<unsigned char>(length, 'p')}}, false));
  }
  inputs.emplace_back("bad CRC in the last of 1,000 texts",
                      withBadCrcLast(std::vector<Chunk>(1000, Chunk{"tEXt", text}), false));
  std::vector<unsigned char> compressed{'k', 0, 0};
  const std::vector<unsigned char> packed = test::deflated({'t', 'e', 'x', 't'});
  compressed.insert(compressed.end(), packed.begin(), packed.end());
  inputs.emplace_back("bad CRC in compressed text after the image data",
                      withBadCrcLast({Chunk{"zTXt", compressed}, Chunk{"zTXt", compressed}}, true));
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    test::writeBytes(dir.file("in.png"), bytes);
    const RunResult libgd = libgdDecode(dir.file("in.png"));
    const RunResult result =
        test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"});
    EXPECT_EQ(result.status, libgd.status == 0 ? 0 : 1);
    EXPECT_EQ(result.err, libgd.err);
    if (result.status != 0) {
      EXPECT_EQ(test::filesIn(dir.path()),
                (std::vector<std::string>{"in.png", "interlaced.png", "plain.png"}));
    }
    std::filesystem::remove(dir.file("out.png"));
  }
}

TEST(Streaming, APipeGetsNothingFromABrokenInput) {
  const TempDir dir;
  test::writePngFile(test::makeNoise(300, 300).get(), dir.file("whole.png"));
  const std::vector<unsigned char> whole = test::readBytes(dir.file("whole.png"));
  // Most of the image data is there, so that a streaming run has rows to write before it fails.
  test::writeBytes(dir.file("in.png"), {whole.begin(), whole.end() - 200});
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  std::vector<unsigned char> received;
  std::thread reader([&] { received = test::readBytes(dir.file("pipe")); });
  const RunResult result =
      test::runEdgewick({dir.file("in.png"), dir.file("pipe"), "0,0,0,0", "1"});
  reader.join();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(received.size(), 0u);
}

// A child's peak memory: the sanitizers' own bookkeeping comes on top.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSanitizerKilobytes = 200 * 1024;
#else
constexpr long kSanitizerKilobytes = 0;
#endif

// An 8-bit IHDR of that size and colour type.
Chunk headerOf(std::uint32_t width, std::uint32_t height, unsigned char colourType,
               bool interlaced) {
  std::vector<unsigned char> data(13, 0);
  png::putBigEndian32(data.data(), width);
  png::putBigEndian32(data.data() + 4, height);
  data[8] = 8;
  data[9] = colourType;
  data[12] = interlaced ? 1 : 0;  // Adam7
  return Chunk{"IHDR", data};
}

// A few bytes declaring a vast interlaced image, the one kind that must be held: it gets the
// libgd limits and messages and costs no more than the data that came, whether the size is one
// libgd refuses at once or one it would hold, truncated.
TEST(Streaming, AnInterlacedHeaderBombFailsAsLibgdDoesInLittleMemory) {
  const TempDir dir;
  const auto header = [](std::uint32_t width, std::uint32_t height, unsigned char colourType) {
    return headerOf(width, height, colourType, true);
  };
  std::vector<unsigned char> zeros(4096, 0);
  uLongf packedLength = compressBound(zeros.size());
  std::vector<unsigned char> packed(packedLength);
  ASSERT_EQ(compress(packed.data(), &packedLength, zeros.data(), zeros.size()), Z_OK);
  packed.resize(packedLength);
  struct Bomb {
    const char* name;
    std::uint32_t side;
    unsigned char colourType;
  };
  const Bomb bombs[] = {
      {"RGBA, its row bytes beyond libgd's limit", 40000, PNG_COLOR_TYPE_RGB_ALPHA},
      {"RGB, its pixels beyond libgd's limit", 50000, PNG_COLOR_TYPE_RGB},
      {"RGBA within libgd's limit, cut short", 20000, PNG_COLOR_TYPE_RGB_ALPHA},
  };
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    test::writeBytes(dir.file("in.png"),
                     test::assemblePng({header(bomb.side, bomb.side, bomb.colourType),
                                        Chunk{"IDAT", packed}, Chunk{"IEND", {}}}));
    const RunResult result =
        test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"});
    EXPECT_EQ(result.status, 1);
    // libgd itself cannot be held to it under the sanitizers, whose allocators refuse the
    // gigabytes it sets aside for such an image, nor in a 32-bit address space, where its
    // allocation fails before its size checks are reached.
    if (kSanitizerKilobytes == 0 && sizeof(void*) >= 8) {
      EXPECT_EQ(result.err, libgdDecode(dir.file("in.png")).err);
    }
    EXPECT_LT(result.peakKilobytes, 16 * 1024 + kSanitizerKilobytes);
    EXPECT_EQ(test::filesIn(dir.path()), std::vector<std::string>{"in.png"});
  }
}

// An image too large for libgd to hold, not interlaced, is framed when its data is sound; when
// it is not, the run fails as libgd's would have: with libgd's refusal of its size, which comes
// before any of the data, and nothing of what libpng said of the data.
TEST(Streaming, ABrokenImageTooLargeForLibgdFailsWithLibgdsRefusal) {
  const TempDir dir;
  const auto header = [](std::uint32_t width, std::uint32_t height, unsigned char colourType) {
    return headerOf(width, height, colourType, false);
  };
  const auto packed = [](const std::vector<unsigned char>& raw) {
    uLongf length = compressBound(raw.size());
    std::vector<unsigned char> out(length);
    EXPECT_EQ(compress(out.data(), &length, raw.data(), raw.size()), Z_OK);
    out.resize(length);
    return out;
  };
  std::vector<unsigned char> badFilter(30000 * 4 + 1, 0);
  badFilter[0] = 7;
  struct Broken {
    const char* name;
    Chunk header;
    std::vector<unsigned char> data;
  };
  const Broken cases[] = {
      {"RGBA 30000x20000 cut short", header(30000, 20000, PNG_COLOR_TYPE_RGB_ALPHA),
       packed(std::vector<unsigned char>(4096, 0))},
      {"RGBA 30000x20000 with a bad zlib header",
       header(30000, 20000, PNG_COLOR_TYPE_RGB_ALPHA),
       {0x12, 0x34, 0x56, 0x78, 0x9A}},
      {"RGBA 30000x20000 with a bad filter byte", header(30000, 20000, PNG_COLOR_TYPE_RGB_ALPHA),
       packed(badFilter)},
      {"grey 50000x50000 cut short", header(50000, 50000, PNG_COLOR_TYPE_GRAY),
       packed(std::vector<unsigned char>(4096, 0))},
  };
  for (const Broken& broken : cases) {
    SCOPED_TRACE(broken.name);
    test::writeBytes(dir.file("in.png"),
                     test::assemblePng({broken.header, Chunk{"tEXt", {'k', 0, 'v'}},
                                        Chunk{"IDAT", broken.data}, Chunk{"IEND", {}}}));
    const RunResult result =
        test::runEdgewick({dir.file("in.png"), dir.file("out.png"), "0,0,0,0", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("INT_MAX"), std::string::npos) << result.err;
    // As above, libgd itself cannot be run under the sanitizers for these sizes.
    if (kSanitizerKilobytes == 0) {
      EXPECT_EQ(result.err, libgdDecode(dir.file("in.png")).err);
    }
    EXPECT_EQ(test::filesIn(dir.path()), std::vector<std::string>{"in.png"});
  }
}

// A smooth RGBA pixel, so that big fixtures compress quickly.
int smoothPixel(std::size_t x, std::size_t y) {
  return gdTrueColorAlpha(static_cast<int>(x / 20 % 256), static_cast<int>(y / 16 % 256),
                          static_cast<int>((x + y) / 36 % 256), static_cast<int>(x / 40 % 128));
}

// Runs `make` in a child of its own, whose pages no later child's peak memory counts.
void makeInChild(const std::function<bool()>& make) {
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) ::_exit(make() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class FileSink final : public png::ByteSink {
 public:
  explicit FileSink(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}
  ~FileSink() { std::fclose(file_); }
  bool write(std::span<const unsigned char> bytes) override {
    // An empty span may have no storage at all, and fwrite must not see its null pointer.
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
  }

 private:
  std::FILE* file_;
};

TEST(Streaming, MemoryDoesNotGrowWithTheImage) {
  const TempDir dir;
  // 20 megapixels of smooth RGBA, which compresses quickly: 160 MB as two whole images.
  constexpr std::size_t kWidth = 5000;
  constexpr std::size_t kHeight = 4000;
  makeInChild([&dir] {
    FileSink sink(dir.file("big.png"));
    png::PngWriter writer(kWidth, kHeight, sink, std::thread::hardware_concurrency());
    bool written = writer.start({});
    for (std::size_t y = 0; written && y < kHeight; ++y) {
      const std::span<int> row = writer.nextRow();
      for (std::size_t x = 0; x < kWidth; ++x) row[x] = smoothPixel(x, y);
      written = writer.rowDone();
    }
    return written && writer.finish();
  });
  // AddressSanitizer would otherwise keep 256 MB of freed memory in quarantine.
  const RunResult result =
      test::runEdgewick({dir.file("big.png"), dir.file("out.png"), "0,0,0,0", "7"}, false,
                        {"ASAN_OPTIONS=quarantine_size_mb=8"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LT(result.peakKilobytes, 48 * 1024 + kSanitizerKilobytes);
  const auto header = test::readPngHeader(dir.file("out.png"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, kWidth);
  EXPECT_EQ(header->height, kHeight);
}

// An interlaced image's early passes lie in its even rows, so half of it is held: 4 bytes a pixel
// for those rows, one encoder thread's worth of memory, and nothing for the odd rows.
TEST(Streaming, AnInterlacedImageHoldsHalfOfItself) {
  const TempDir dir;
  constexpr std::size_t kWidth = 4000;
  constexpr std::size_t kHeight = 3000;
  makeInChild([&dir] {
    io::FilePtr file{std::fopen(dir.file("interlaced.png").c_str(), "wb")};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file.get());
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(kWidth * 4);
    for (int pass = png_set_interlace_handling(png); pass > 0; --pass) {
      for (std::size_t y = 0; y < kHeight; ++y) {
        for (std::size_t x = 0; x < kWidth; ++x) {
          const int pixel = smoothPixel(x, y);
          row[4 * x] = static_cast<png_byte>(gdTrueColorGetRed(pixel));
          row[4 * x + 1] = static_cast<png_byte>(gdTrueColorGetGreen(pixel));
          row[4 * x + 2] = static_cast<png_byte>(gdTrueColorGetBlue(pixel));
          row[4 * x + 3] = static_cast<png_byte>(255 - 2 * gdTrueColorGetAlpha(pixel));
        }
        png_write_row(png, row.data());
      }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fflush(file.get()) == 0;
  });
  // Shown one CPU, so that the encoder's share is one thread's on any machine, and in a build
  // that counts the CPUs online rather than those the process may use.
  const RunResult result = test::runEdgewick(
      {dir.file("interlaced.png"), dir.file("out.png"), "0,0,0,0", "7"}, false,
      {"ASAN_OPTIONS=quarantine_size_mb=8:verify_asan_link_order=0",
       std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY, "EDGEWICK_FAULT_CPUS=1"});
  EXPECT_EQ(result.status, 0) << result.err;
  constexpr long kHalfImageKilobytes = kWidth * kHeight * 2 / 1024;
  EXPECT_LT(result.peakKilobytes, kHalfImageKilobytes + 16 * 1024 + kSanitizerKilobytes);
  const ImagePtr framed = test::loadPng(dir.file("out.png"));
  ASSERT_TRUE(framed);
  EXPECT_EQ(gdImageTrueColorPixel(framed.get(), 0, 0), gdTrueColorAlpha(0, 0, 0, 0));
  EXPECT_EQ(gdImageTrueColorPixel(framed.get(), 1234, 2345), smoothPixel(1234, 2345));
}

}  // namespace
}  // namespace edgewick

namespace edgewick {
namespace {

// An RGBA PNG of random pixels stored without compression, quick to make however large, with
// `texts` text chunks of `textLength` bytes each ahead of the image data.
void writeStoredNoise(const std::string& path, std::uint32_t width, std::uint32_t height,
                      int texts = 0, std::size_t textLength = 0) {
  std::vector<unsigned char> raw(std::size_t{height} * (4 * std::size_t{width} + 1));
  std::uint32_t state = 12345;
  for (unsigned char& byte : raw) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  for (std::size_t y = 0; y < height; ++y) raw[y * (4 * std::size_t{width} + 1)] = 0;
  uLongf packedLength = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packedLength);
  ASSERT_EQ(compress2(packed.data(), &packedLength, raw.data(), static_cast<uLong>(raw.size()), 0),
            Z_OK);
  packed.resize(packedLength);
  std::vector<unsigned char> header(13, 0);
  png::putBigEndian32(header.data(), width);
  png::putBigEndian32(header.data() + 4, height);
  header[8] = 8;
  header[9] = PNG_COLOR_TYPE_RGB_ALPHA;
  std::vector<Chunk> chunks = {Chunk{"IHDR", header}};
  std::vector<unsigned char> text(textLength, 't');
  if (textLength > 0) text[1] = 0;  // a one-letter keyword
  for (int i = 0; i < texts; ++i) chunks.push_back(Chunk{"tEXt", text});
  chunks.push_back(Chunk{"IDAT", packed});
  chunks.push_back(Chunk{"IEND", {}});
  test::writeBytes(path, test::assemblePng(chunks));
}

const std::vector<std::string> kNoTemporaryBeside = {
    "ASAN_OPTIONS=verify_asan_link_order=0", std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY,
    "EDGEWICK_FAULT_NO_TEMPORARY=13"};

// Memory does not follow what the run is given: a large image through pipes either way, a very
// wide one, a great deal of text, or a large file written over where it stands. What must wait
// (a pipe's PNG, an image held until its input proves good, a file's old bytes) waits in an
// unnamed temporary file.
TEST(Memory, StaysBoundedWhateverTheRunIsGiven) {
  const TempDir dir;
  writeStoredNoise(dir.file("big.png"), 5000, 4000);           // 20 MP, 80 MB
  writeStoredNoise(dir.file("wide.png"), 250000, 40);          // 40 MB in rows of 1 MB
  writeStoredNoise(dir.file("text.png"), 64, 64, 800, 60000);  // 48 MB of text
  struct Case {
    const char* name;
    const char* script;  // $E frames with the band $S; $D is the test's directory
    bool noTemporaryBeside = false;
  };
  const Case cases[] = {
      {"file to pipe", "$E $D/big.png /dev/stdout $S | cat > /dev/null"},
      {"pipe to file", "cat $D/big.png | $E /dev/stdin $D/out.png $S"},
      {"pipe to pipe", "cat $D/big.png | $E /dev/stdin /dev/stdout $S | cat > /dev/null"},
      {"a strip 250,000 pixels wide", "$E $D/wide.png $D/out.png $S"},
      {"text, from a file", "$E $D/text.png $D/out.png $S"},
      {"text, from a pipe", "cat $D/text.png | $E /dev/stdin $D/out.png $S"},
      {"written over in place", "cp $D/big.png $D/copy.png && $E $D/copy.png $D/copy.png $S", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment = {std::string{"E="} + EDGEWICK_BINARY,
                                            "D=" + dir.path().string(), "S=0,0,0,0 1",
                                            "ASAN_OPTIONS=quarantine_size_mb=8"};
    if (c.noTemporaryBeside) {
      environment.insert(environment.end(), kNoTemporaryBeside.begin(), kNoTemporaryBeside.end());
    }
    const RunResult result = test::runEdgewick({"-ec", c.script}, false, environment, "/bin/sh");
    EXPECT_EQ(result.status, 0) << result.err;
    // Under the sanitizers, whose allocators keep what every thread freed, the bound is the
    // plain build's to hold; these runs then check the rest.
    if (kSanitizerKilobytes == 0) {
      EXPECT_LT(result.peakKilobytes, 64 * 1024);
    }
  }
}

// Less address space never lets a run succeed that more fails: threads that cannot get their
// stacks or their memory leave their bands to the others, down to the caller alone, and the
// bytes are the same however many finish them.
TEST(Memory, MoreAddressSpaceNeverFailsWhereLessSucceeds) {
  if (kSanitizerKilobytes != 0) GTEST_SKIP() << "the sanitizers reserve more than any limit here";
  if (!test::emulator().empty()) {
    GTEST_SKIP() << test::emulator() << " reserves the guest's address space within the limit";
  }
  const TempDir dir;
  test::writePngFile(test::makeNoise(1100, 1000).get(), dir.file("noise.png"));
  ASSERT_EQ(
      test::runEdgewick({dir.file("noise.png"), dir.file("whole.png"), "0,0,0,0", "1"}).status, 0);
  const std::vector<unsigned char> whole = test::readBytes(dir.file("whole.png"));
  bool succeeded = false;
  for (int kilobytes = 6000; kilobytes <= 48000; kilobytes += 2000) {
    SCOPED_TRACE(kilobytes);
    std::filesystem::remove(dir.file("out.png"));
    const RunResult result = test::runEdgewick(
        {"-c", "ulimit -v " + std::to_string(kilobytes) + " && exec taskset -c 0-2 \"$@\"", "sh",
         EDGEWICK_BINARY, dir.file("noise.png"), dir.file("out.png"), "0,0,0,0", "1"},
        false, {}, "/bin/sh");
    // What the threads take is fitted to the limit: fifteen CPUs fare as one does.
    std::vector<int> shown;
    for (const char* cpus : {"EDGEWICK_FAULT_CPUS=1", "EDGEWICK_FAULT_CPUS=15"}) {
      shown.push_back(
          test::runEdgewick(
              {"-c", "ulimit -v " + std::to_string(kilobytes) + " && exec \"$@\"", "sh",
               EDGEWICK_BINARY, dir.file("noise.png"), dir.file("shown.png"), "0,0,0,0", "1"},
              false, {std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY, cpus}, "/bin/sh")
              .status);
    }
    EXPECT_EQ(shown[0], shown[1]) << "one CPU against fifteen";
    if (succeeded) {
      EXPECT_EQ(result.status, 0) << "failed with more address space than a run that succeeded";
    }
    if (result.status == 0) {
      succeeded = true;
      EXPECT_EQ(test::readBytes(dir.file("out.png")), whole);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
    }
  }
  EXPECT_TRUE(succeeded);
}

// What waits in a temporary file has no name: none is left behind by a run that succeeds, fails
// or is ended by a signal; where $TMPDIR cannot be used, the system's temporary directory is.
// A temporary directory too small for what is spilled sends it on to the next place, with what
// it had taken, and memory stays within its bound; where no place has room, the run fails
// cleanly, having written nothing.
TEST(Memory, AFullTemporaryDirectoryIsLeftForTheNextPlace) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to mount small file systems";
  const TempDir dir;
  writeStoredNoise(dir.file("big.png"), 3000, 3000);  // 36 MB
  const test::TinyFileSystem tiny(dir.file("tiny"), "size=1m");
  const test::TinyFileSystem small(dir.file("small"), "size=10m");
  if (!tiny.mounted() || !small.mounted()) GTEST_SKIP() << "cannot mount tmpfs here";
  std::filesystem::copy_file(EDGEWICK_BINARY, dir.file("edgewick"));
  // Through a descriptor, whose image is held (spilled) until the input has proved good.
  const std::string frame = "$D/edgewick $D/big.png /dev/stdout 0,0,0,0 1 > $D/out.png";
  const auto run = [&](const std::string& tmpdir, const std::string& script,
                       const std::string& program = "/bin/sh") {
    std::filesystem::remove(dir.file("out.png"));
    std::vector<std::string> arguments = {"-c", script};
    if (program != "/bin/sh") arguments.insert(arguments.begin(), {"-m", "sh"});
    return test::runEdgewick(arguments, false,
                             {"D=" + dir.path().string(), "TMPDIR=" + tmpdir,
                              "R=/run/edgewick-test-" + std::to_string(::getpid())},
                             program);
  };
  const RunResult plain = run(dir.path().string(), frame);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<unsigned char> framed = test::readBytes(dir.file("out.png"));
  for (const char* place : {"tiny", "small"}) {
    SCOPED_TRACE(place);
    const RunResult result = run(dir.file(place), frame);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::readBytes(dir.file("out.png")), framed);
    if (kSanitizerKilobytes == 0) {
      EXPECT_LT(result.peakKilobytes, 64 * 1024);
    }
    EXPECT_TRUE(test::filesIn(dir.file(place)).empty());
  }
  // /tmp as full as TMPDIR, in a mount namespace of the run's own, the test's files reached
  // from elsewhere: no place has room, and the file behind the descriptor gets nothing.
  const RunResult nowhere =
      run(dir.file("tiny"),
          "mkdir -p $R && mount --bind $D $R && mount -t tmpfs -o size=1m none /tmp && D=$R && " +
              frame,
          "/usr/bin/unshare");
  ::rmdir(("/run/edgewick-test-" + std::to_string(::getpid())).c_str());
  if (nowhere.status == 127 || nowhere.err.find("mount") != std::string::npos) return;
  EXPECT_EQ(nowhere.status, 1) << nowhere.err;
  EXPECT_EQ(test::readBytes(dir.file("out.png")).size(), 0u);
  if (kSanitizerKilobytes == 0) {
    EXPECT_LT(nowhere.peakKilobytes, 64 * 1024);
  }
}

// Where unnamed files are refused, a spill is a name unlinked at once; a name that will not go
// is not used, and is removed before the run can succeed: nothing of the tool's keeps a name
// behind an exit status of 0.
TEST(Memory, ASpillWhoseNameWillNotGoIsNotUsed) {
  const TempDir dir;
  const TempDir spills;
  writeStoredNoise(dir.file("big.png"), 2000, 2000);  // 16 MB
  for (const char* failing : {"1", "2"}) {
    SCOPED_TRACE(std::string{"unlinkat fails at call "} + failing);
    const RunResult result = test::runEdgewick(
        {"-c", "$E $D/big.png /dev/stdout 0,0,0,0 1 > /dev/null"}, false,
        {std::string{"E="} + EDGEWICK_BINARY, "D=" + dir.path().string(),
         "TMPDIR=" + spills.path().string(), "ASAN_OPTIONS=verify_asan_link_order=0",
         std::string{"LD_PRELOAD="} + EDGEWICK_FAULT_LIBRARY, "EDGEWICK_FAULT_NO_TMPFILE=1",
         "EDGEWICK_FAULT_FUNCTION=unlinkat", std::string{"EDGEWICK_FAULT_AT="} + failing,
         "EDGEWICK_FAULT_ERRNO=5"},
        "/bin/sh");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(test::filesIn(spills.path()).empty());
  }
}

TEST(Memory, SpilledBytesLeaveNoFileBehind) {
  const TempDir dir;
  const TempDir spills;
  writeStoredNoise(dir.file("big.png"), 2000, 2000);  // 16 MB
  const std::vector<unsigned char> big = test::readBytes(dir.file("big.png"));
  test::writeBytes(dir.file("cut.png"), {big.begin(), big.end() - 1000});
  const std::string pipeline = "cat $D/$IN | $E /dev/stdin /dev/stdout 0,0,0,0 1 > $D/out.png";
  for (const char* input : {"big.png", "cut.png"}) {
    SCOPED_TRACE(input);
    const RunResult result =
        test::runEdgewick({"-c", pipeline}, false,
                          {std::string{"E="} + EDGEWICK_BINARY, "D=" + dir.path().string(),
                           std::string{"IN="} + input, "TMPDIR=" + spills.path().string()},
                          "/bin/sh");
    EXPECT_EQ(result.status, std::string{input} == "big.png" ? 0 : 1) << result.err;
    EXPECT_TRUE(test::filesIn(spills.path()).empty());
  }
  const RunResult elsewhere =
      test::runEdgewick({"-c", "cat $D/big.png | $E /dev/stdin $D/out.png 0,0,0,0 1"}, false,
                        {std::string{"E="} + EDGEWICK_BINARY, "D=" + dir.path().string(),
                         "TMPDIR=" + dir.file("missing")},
                        "/bin/sh");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;

  // Ended by a signal while its spilled input is being framed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TMPDIR", spills.path().c_str(), 1);
    const int in = ::open(dir.file("big.png").c_str(), O_RDONLY);
    int ends[2];
    if (in < 0 || ::pipe(ends) != 0) ::_exit(126);
    if (::fork() == 0) {
      // Without the read end, so that cat ends by SIGPIPE once the run is gone.
      ::dup2(in, 0);
      ::dup2(ends[1], 1);
      ::close(ends[0]);
      ::close(ends[1]);
      ::execlp("cat", "cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::dup2(ends[0], 0);
    ::close(ends[1]);
    ::execl(EDGEWICK_BINARY, EDGEWICK_BINARY, "/dev/stdin", dir.file("slow.png").c_str(), "0,0,0,0",
            "1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(test::filesIn(spills.path()).empty());
}

}  // namespace
}  // namespace edgewick
