// A trial of a match finder of our own for filtered RGBA rows, against libdeflate's levels 4 to
// 8: the tool's own output files are inflated back to their filtered rows, cut into bands as the
// tool cuts them, and each band compressed on its own, on one thread. The finder looks first at
// the distances PNG's filters leave repeats at (a pixel, a row, a row and a pixel), then along a
// short hash chain, with one step of lazy matching; its blocks are of a fixed number of tokens. Its
// streams are inflated by zlib and held to the band before any figure is printed. Usage:
// edgewick_match_trial FRAMED.png...
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "match_trial_coder.h"
#include "support/fixtures.h"

namespace {

using edgewick::bench::Token;

constexpr std::size_t kBandBytes = std::size_t{256} << 10;  // as the tool's bands
// DEFLATE reaches back at most 32768 bytes and copies at most 258, so these two limits belong to
// the format; the rest can be tuned.
constexpr std::size_t kWindow = 32768;
constexpr unsigned kMinMatch = 4;  // a pixel
constexpr unsigned kMaxMatch = 258;
// A match this long ends the walk along the chain and is taken without looking at the next byte.
constexpr unsigned kNiceMatch = 64;
constexpr unsigned kChainDepth = 12;
constexpr unsigned kHashBits = 15;
constexpr std::size_t kBlockTokens = 65536;
// A match of a pixel's length from farther back costs more than its literals, on photographs.
constexpr std::size_t kFarthestShortest = 64;
constexpr int kRounds = 3;

// The scanlines still filtered, end to end. The stride counts the filter byte in front of each
// row, so an image 100 pixels wide has a stride of 401.
struct Filtered {
  std::vector<unsigned char> rows;
  std::size_t stride = 0;
};

std::uint32_t bigEndian(const unsigned char* at) {
  // Widened before shifting: a byte promotes to int, and a high one shifted by 24 would run into
  // the sign bit.
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         at[3];
}

std::optional<Filtered> filteredRows(const char* path) {
  std::vector<unsigned char> zlib;
  Filtered out;
  std::size_t height = 0;
  for (const edgewick::test::Chunk& chunk :
       edgewick::test::chunksOf(edgewick::test::readBytes(path))) {
    if (chunk.type == "IHDR") {
      if (chunk.data.size() < 13 || chunk.data[8] != 8 || chunk.data[9] != 6) {
        return std::nullopt;  // 8-bit RGBA only
      }
      out.stride = std::size_t{bigEndian(chunk.data.data())} * 4 + 1;
      height = bigEndian(chunk.data.data() + 4);
    }
    // The IDAT chunks split one zlib stream at arbitrary bytes, so they are joined before
    // inflating.
    if (chunk.type == "IDAT") zlib.insert(zlib.end(), chunk.data.begin(), chunk.data.end());
  }
  out.rows.resize(out.stride * height);
  // Goes in as the room available and comes back as the bytes produced; a stream shorter than the
  // header promises is refused too.
  uLongf size = out.rows.size();
  if (uncompress(out.rows.data(), &size, zlib.data(), zlib.size()) != Z_OK ||
      size != out.rows.size()) {
    return std::nullopt;
  }
  return out;
}

// Counts equal bytes at a and b, up to most, and reads nothing past that. The two ranges may
// overlap, as they do when the distance is shorter than the match.
unsigned matchLength(const unsigned char* a, const unsigned char* b, unsigned most) {
  unsigned length = 0;
  while (length + 8 <= most) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + length, 8);
    std::memcpy(&y, b + length, 8);
    // With little-endian loads the lowest differing bit lies in the first differing byte: a lowest
    // set bit of 16 means two equal bytes before it.
    if (x != y) return length + static_cast<unsigned>(__builtin_ctzll(x ^ y)) / 8;
    length += 8;
  }
  while (length < most && a[length] == b[length]) ++length;
  return length;
}

// Finds earlier copies within one band. Positions must be inserted in rising order, and best(at)
// asked before at itself is inserted, or the chain would offer the position as its own match at
// distance 0.
class Finder {
 public:
  Finder(std::span<const unsigned char> band, std::size_t stride)
      : band_(band), head_(std::size_t{1} << kHashBits, -1), previous_(band.size(), -1) {
    const std::size_t pixel = 4;
    for (const std::size_t d : {pixel, stride, stride + pixel, stride - pixel, 2 * stride}) {
      // Distances outside the window are dropped here, including a stride - pixel that has wrapped
      // round below zero.
      if (d > 0 && d <= kWindow) fixed_[fixedCount_++] = d;
    }
  }

  // A length of 0 means that no match is worth taking.
  struct Match {
    unsigned length = 0;
    std::size_t distance = 0;
  };

  Match best(std::size_t at) const {
    Match found;
    // Keeps a match inside the band. The return below also guarantees the four bytes that hashAt
    // reads.
    const unsigned most =
        static_cast<unsigned>(std::min<std::size_t>(kMaxMatch, band_.size() - at));
    if (most < kMinMatch) return found;
    const unsigned char* here = band_.data() + at;
    const auto consider = [&](std::size_t distance) {
      const unsigned length = matchLength(here, here - distance, most);
      // Strictly longer, so on a tie the distance tried first stays, and the fixed ones are tried
      // before the chain.
      if (length > found.length) found = {length, distance};
    };
    for (std::size_t i = 0; i < fixedCount_; ++i) {
      // A fixed distance that reaches back before the start of the band is passed over.
      if (fixed_[i] <= at) consider(fixed_[i]);
    }
    // Positions that merely share a hash may turn up here; matchLength compares the real bytes, so
    // they cost time but cannot give a wrong match.
    std::ptrdiff_t candidate = head_[hashAt(at)];
    for (unsigned depth = 0; depth < kChainDepth && candidate >= 0 && found.length < kNiceMatch;
         ++depth) {
      const std::size_t distance = at - static_cast<std::size_t>(candidate);
      // The chain runs from newest to oldest, so everything after this candidate is farther away
      // still.
      if (distance > kWindow) break;
      consider(distance);
      candidate = previous_[static_cast<std::size_t>(candidate)];
    }
    // Fixed distances can yield lengths of 1 to 3, which are dropped here. A length of 4 is kept
    // at distance 64 and dropped at 65, while a length of 5 is kept at either.
    if (found.length < kMinMatch ||
        (found.length == kMinMatch && found.distance > kFarthestShortest)) {
      found = {};
    }
    return found;
  }

  void insert(std::size_t at) {
    // The last three positions have no four bytes to hash and are never entered.
    if (at + 4 > band_.size()) return;
    const std::size_t h = hashAt(at);
    previous_[at] = head_[h];
    head_[h] = static_cast<std::ptrdiff_t>(at);
  }

 private:
  std::size_t hashAt(std::size_t at) const {
    std::uint32_t word;
    std::memcpy(&word, band_.data() + at, 4);
    // The top 15 bits of the product, which index head_ exactly.
    return (word * 0x9E3779B1u) >> (32 - kHashBits);
  }

  std::span<const unsigned char> band_;
  // The latest position for each hash, and for each position the one before it with the same hash;
  // -1 ends a chain.
  std::vector<std::ptrdiff_t> head_;
  std::vector<std::ptrdiff_t> previous_;
  std::array<std::size_t, 5> fixed_{};
  std::size_t fixedCount_ = 0;
};

// Compresses one band as a complete raw DEFLATE stream. At the top of the loop, match is what best
// found at the current position, and every earlier position has been inserted.
std::vector<unsigned char> ownDeflate(std::span<const unsigned char> band, std::size_t stride) {
  Finder finder(band, stride);
  std::vector<Token> tokens;
  tokens.reserve(band.size() / 2);
  std::size_t at = 0;
  Finder::Match match = finder.best(0);
  while (at < band.size()) {
    if (match.length == 0) {
      tokens.push_back({0, band[at]});
      finder.insert(at);
      ++at;
      match = finder.best(at);
      continue;
    }
    finder.insert(at);
    if (match.length < kNiceMatch && at + 1 < band.size()) {
      // One byte may be put off for a longer match: with 5 here and 9 at the next byte, this byte
      // goes out as a literal and the 9 is then weighed against its own successor in the same way.
      const Finder::Match next = finder.best(at + 1);
      if (next.length > match.length) {
        tokens.push_back({0, band[at]});
        ++at;
        match = next;
        continue;
      }
    }
    // Both fields fit 16 bits: the length is at most 258 and the distance at most 32768.
    tokens.push_back(
        {static_cast<std::uint16_t>(match.length), static_cast<std::uint16_t>(match.distance)});
    // The bytes covered are inserted too, so that later matches can start inside this one; the
    // first was inserted above.
    for (std::size_t i = 1; i < match.length; ++i) finder.insert(at + i);
    at += match.length;
    match = finder.best(at);
  }
  std::vector<unsigned char> out;
  edgewick::bench::codeTokens(tokens, kBlockTokens, out);
  return out;
}

bool inflatesTo(const std::vector<unsigned char>& stream, std::span<const unsigned char> band) {
  const std::optional<std::vector<unsigned char>> inflated =
      edgewick::test::rawInflated(stream, band.size());
  // The form of equal with four iterators also compares the lengths, so a stream that stops early
  // fails.
  return inflated && std::equal(band.begin(), band.end(), inflated->begin(), inflated->end());
}

struct Figure {
  double seconds = 1e30;
  std::size_t bytes = 0;
};

// Runs compress over all the bands and keeps the fastest round, the one least disturbed by other
// work on the machine. The callback returns the compressed size of its band.
template <typename Compress>
Figure timeBands(const Filtered& image, Compress compress) {
  Figure figure;
  for (int round = 0; round < kRounds; ++round) {
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    // Bands are cut by bytes, not rows, so one may start in the middle of a row; distances of a
    // stride still line up.
    for (std::size_t at = 0; at < image.rows.size(); at += kBandBytes) {
      bytes +=
          compress(std::span{image.rows}.subspan(at, std::min(kBandBytes, image.rows.size() - at)));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    figure.seconds = std::min(figure.seconds, took.count());
    figure.bytes = bytes;
  }
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "| image | compressor | ms | bytes | speed against level 7 | size against level 7 |\n"
      "|---|---|---:|---:|---:|---:|\n");
  for (int i = 1; i < argc; ++i) {
    const std::optional<Filtered> image = filteredRows(argv[i]);
    if (!image) {
      std::fprintf(stderr, "%s: not an 8-bit RGBA PNG\n", argv[i]);
      return 1;
    }
    for (std::size_t at = 0; at < image->rows.size(); at += kBandBytes) {
      const auto band =
          std::span{image->rows}.subspan(at, std::min(kBandBytes, image->rows.size() - at));
      if (!inflatesTo(ownDeflate(band, image->stride), band)) {
        std::fprintf(stderr, "%s: the trial's stream of the band at %zu is wrong\n", argv[i], at);
        return 1;
      }
    }
    std::vector<std::pair<int, Figure>> levels;
    for (int level = 4; level <= 8; ++level) {
      libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
      // Sized for a full band, which also covers the shorter last one, and reused for each band
      // because only the size is kept.
      std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor, kBandBytes));
      levels.emplace_back(level, timeBands(*image, [&](std::span<const unsigned char> band) {
                            return libdeflate_deflate_compress(compressor, band.data(), band.size(),
                                                               out.data(), out.size());
                          }));
      libdeflate_free_compressor(compressor);
    }
    // The trial's time includes allocating its tables, tokens and output for each band.
    const Figure own = timeBands(*image, [&](std::span<const unsigned char> band) {
      return ownDeflate(band, image->stride).size();
    });
    // Levels start at 4, so index 3 is level 7; changing the loop's first level moves it.
    const Figure& seven = levels[3].second;
    const auto row = [&](const char* name, const Figure& f) {
      std::printf("| %s | %s | %.1f | %zu | %.2f | %+.2f %% |\n", argv[i], name, f.seconds * 1e3,
                  f.bytes, seven.seconds / f.seconds,
                  (static_cast<double>(f.bytes) / static_cast<double>(seven.bytes) - 1) * 100);
    };
    for (const auto& [level, figure] : levels) {
      char name[32];
      std::snprintf(name, sizeof name, "libdeflate %d", level);
      row(name, figure);
    }
    row("trial", own);
  }
  return 0;
}
