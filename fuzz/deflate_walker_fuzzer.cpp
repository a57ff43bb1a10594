// Deflate streams of every shape through the deflate walker, and through the tool's own inflater
// of image data, beside zlib: the walker must refuse exactly what zlib refuses and find the end
// zlib finds, and the inflater must give zlib's bytes or refuse. The first byte chooses: its low
// three bits how the stream is cut into IDAT chunks (whole, or pieces of 1 to 64 bytes), the next
// bit whether the rest is the stream itself rather than the choices of a shape, and the one after
// whether it is what zlib's own deflate makes of the rest (at a level and strategy its high bits
// choose), whose headers and codes are as long as deflate's get.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "deflate/last_block.h"
#include "deflate/walker.h"
#include "png/chunk.h"
#include "png/read/byte_source.h"
#include "png/read/image_data_inflater.h"
#include "support/deflate_shapes.h"
#include "support/zlib_deflate.h"

namespace {

constexpr std::size_t kMostOutput = std::size_t{1} << 20;

// What zlib makes of a raw deflate stream: its bytes where it inflates whole, and in `read` how
// many of the stream's it took; `tooLong` where it stands for more than the fuzzer looks at.
std::optional<std::vector<unsigned char>> zlibInflate(const std::vector<unsigned char>& raw,
                                                      bool& tooLong, std::size_t& read) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::vector<unsigned char> out(kMostOutput);
  z.next_in = const_cast<unsigned char*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  tooLong = status == Z_BUF_ERROR && z.avail_out == 0;
  out.resize(z.total_out);
  read = z.total_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// What the walker found of a stream it took, in bytes stood for and bits from the start.
struct Walked {
  std::uint64_t produced = 0;
  std::uint64_t finalBlockStart = 0;
  std::uint64_t end = 0;
};

std::optional<Walked> walk(const std::vector<unsigned char>& raw, std::size_t piece) {
  edgewick::deflate::Walker walker;
  for (std::size_t at = 0; at < raw.size() && !walker.finished(); at += piece) {
    if (!walker.feed({raw.data() + at, std::min(piece, raw.size() - at)})) return std::nullopt;
  }
  if (!walker.finished()) return std::nullopt;
  return Walked{walker.produced(), walker.finalBlockStart(), walker.end()};
}

// The tool's inflater over the stream in IDAT chunks of `piece` bytes: the bytes it gives for as
// many as zlib gave, where it takes the stream as sound; nothing where ISA-L is not there.
std::optional<bool> inflaterAccepts(const std::vector<unsigned char>& stream, std::size_t piece,
                                    const std::vector<unsigned char>& expected,
                                    std::vector<unsigned char>& got) {
  using namespace edgewick::png;
  std::vector<unsigned char> file(8, 0);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    appendChunk(file, chunkType("IDAT"),
                std::span{stream}.subspan(at, std::min(piece, stream.size() - at)));
  }
  appendChunk(file, chunkType("IEND"), {});
  MemorySource source(file);
  const std::unique_ptr<ImageDataInflater> inflater =
      ImageDataInflater::create(source, 8 + kChunkHeaderSize, UINT32_MAX >> 1);
  if (!inflater) return std::nullopt;
  got.assign(expected.size(), 0);
  return inflater->fill(got) && inflater->endsSoundly();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<unsigned char> raw;
  if ((data[0] & 16) != 0) {
    static constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};
    std::optional<std::vector<unsigned char>> deflated =
        edgewick::test::rawDeflated(rest, 1 + (data[0] >> 5), kStrategies[data[0] >> 6]);
    if (!deflated) return 0;
    raw = std::move(*deflated);
  } else if ((data[0] & 8) != 0) {
    raw.assign(rest.begin(), rest.end());
  } else {
    raw = edgewick::test::deflateOf(edgewick::test::blocksFromChoices(rest));
  }
  const unsigned cut = data[0] & 7;
  const std::size_t piece = cut == 0 ? SIZE_MAX : std::size_t{1} << (cut - 1);

  bool tooLong = false;
  std::size_t read = 0;
  const std::optional<std::vector<unsigned char>> zlib = zlibInflate(raw, tooLong, read);
  if (tooLong) return 0;
  const std::optional<Walked> walked = walk(raw, std::min<std::size_t>(piece, 1 << 16));
  if (walked.has_value() != zlib.has_value()) __builtin_trap();
  if (zlib) {
    // The end and the final block where zlib found them, however the stream came in.
    const std::optional<edgewick::deflate::LastBlock> last = edgewick::deflate::findLastBlock(raw);
    if (walked->produced != zlib->size() || (walked->end + 7) / 8 != read || !last ||
        last->header != walked->finalBlockStart || last->end != walked->end ||
        walked->finalBlockStart >= walked->end ||
        (raw[static_cast<std::size_t>(walked->finalBlockStart / 8)] &
         (1u << (walked->finalBlockStart % 8))) == 0) {
      __builtin_trap();
    }
  }

  const std::vector<unsigned char> empty;
  const std::vector<unsigned char>& expected = zlib ? *zlib : empty;
  std::vector<unsigned char> got;
  const std::optional<bool> own =
      inflaterAccepts(edgewick::test::zlibStreamOf(raw, expected),
                      std::min<std::size_t>(piece, 1 << 20), expected, got);
  if (own && *own && (!zlib || got != expected)) __builtin_trap();
  return 0;
}
