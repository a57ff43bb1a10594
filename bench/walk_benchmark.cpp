// Times the deflate walk over the image data of PNG files: the check's verdict on the stream in
// the chunks it comes in, and the search for its last block over the whole of it, as the join
// does. Prints, per file, the best of several rounds of each and the stream's size.
// Usage: edgewick_walk_benchmark FILE.png...
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "deflate/last_block.h"
#include "deflate/walker.h"

namespace {

constexpr int kRounds = 15;

struct ImageData {
  std::vector<unsigned char> stream;  // the raw deflate stream, the zlib header passed over
  std::vector<std::size_t> chunkEnds;
};

std::uint32_t bigEndian(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         at[3];
}

std::optional<ImageData> imageData(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), {}};
  ImageData data;
  std::vector<unsigned char> zlib;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length = bigEndian(&file[at]);
    if (at + 12 + length > file.size()) return std::nullopt;
    if (std::equal(&file[at + 4], &file[at + 8], "IDAT")) {
      zlib.insert(zlib.end(), &file[at + 8], &file[at + 8 + length]);
      data.chunkEnds.push_back(zlib.size() - 2);
    }
    at += 12 + length;
  }
  if (zlib.size() < 2) return std::nullopt;
  data.stream.assign(zlib.begin() + 2, zlib.end());
  return data;
}

template <typename Walk>
double bestMilliseconds(Walk walk) {
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    if (!walk()) return -1;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace edgewick::deflate;
  std::printf("| file | stream MB | check ms | last block ms |\n|---|---:|---:|---:|\n");
  for (int i = 1; i < argc; ++i) {
    const std::optional<ImageData> data = imageData(argv[i]);
    if (!data) {
      std::fprintf(stderr, "%s: no image data\n", argv[i]);
      return 1;
    }
    const std::span<const unsigned char> stream{data->stream};
    const double check = bestMilliseconds([&] {
      Walker walker;
      std::size_t from = 0;
      for (const std::size_t end : data->chunkEnds) {
        if (!walker.feed(stream.subspan(from, end - from))) return false;
        from = end;
      }
      return walker.finished();
    });
    const double last = bestMilliseconds([&] { return findLastBlock(stream).has_value(); });
    std::printf("| %s | %.2f | %.2f | %.2f |\n", argv[i], static_cast<double>(stream.size()) / 1e6,
                check, last);
  }
  return 0;
}
