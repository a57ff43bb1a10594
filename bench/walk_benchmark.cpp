// Times the deflate walk over the image data of PNG files: the check's verdict on the stream in
// the chunks it comes in, and the search for its last block over the whole of it, as the join
// does. Prints, per file, the best of several rounds of each and the stream's size.
// Usage: edgewick_walk_benchmark FILE.png...
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "deflate/last_block.h"
#include "deflate/walker.h"
#include "support/fixtures.h"

namespace {

constexpr int kRounds = 15;

struct ImageData {
  std::vector<unsigned char> stream;  // the raw deflate stream, the zlib header passed over
  std::vector<std::size_t> chunkEnds;
};

std::optional<ImageData> imageData(const char* path) {
  ImageData data;
  std::vector<unsigned char> zlib;
  for (const edgewick::test::Chunk& chunk :
       edgewick::test::chunksOf(edgewick::test::readBytes(path))) {
    if (chunk.type != "IDAT") continue;
    zlib.insert(zlib.end(), chunk.data.begin(), chunk.data.end());
    data.chunkEnds.push_back(zlib.size() - 2);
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
