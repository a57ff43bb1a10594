#include "literal_coding.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace edgewick::png {
namespace {

// log2(v) in 16.16 fixed point, rounded down, for 1 <= v < 2^16, by repeated squaring.
constexpr std::uint32_t fixedLog2(std::uint32_t v) {
  const int whole = static_cast<int>(std::bit_width(v)) - 1;
  std::uint64_t x = (std::uint64_t{v} << 31) >> whole;  // v / 2^whole in [1, 2), Q31
  std::uint32_t log = static_cast<std::uint32_t>(whole) << 16;
  for (std::uint32_t bit = 1u << 15; bit != 0; bit >>= 1) {
    x = (x * x) >> 31;
    if (x >= (std::uint64_t{1} << 32)) {
      x >>= 1;
      log |= bit;
    }
  }
  return log;
}

constexpr std::size_t kLogTableSize = 4096;

constexpr std::array<std::uint32_t, kLogTableSize> kLog2Table = [] {
  std::array<std::uint32_t, kLogTableSize> table{};
  for (std::uint32_t v = 1; v < kLogTableSize; ++v) table[v] = fixedLog2(v);
  return table;
}();

// log2(count) in 16.16, from the table's 12 leading bits for larger counts; never decreasing in
// `count`, so that the estimate below cannot go negative.
std::uint64_t log2Of(std::uint64_t count) {
  if (count < kLogTableSize) return kLog2Table[count];
  const int shift = static_cast<int>(std::bit_width(count)) - 12;
  return (std::uint64_t{static_cast<unsigned>(shift)} << 16) + kLog2Table[count >> shift];
}

struct LiteralDeflater {
  z_stream stream{};
  bool ready = false;
  // The window only holds input on its way to the coder, so the smallest does; the block size,
  // which memLevel sets, is zlib's usual.
  LiteralDeflater() {
    ready = ::deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY) == Z_OK;
  }
  ~LiteralDeflater() {
    if (ready) ::deflateEnd(&stream);
  }
  LiteralDeflater(const LiteralDeflater&) = delete;
  LiteralDeflater& operator=(const LiteralDeflater&) = delete;
};

}  // namespace

std::uint64_t literalSizeOf(std::span<const unsigned char> data) {
  // Four tables, so that a run of one value does not wait on its own count.
  std::array<std::array<std::uint64_t, 256>, 4> counts{};
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < data.size(); ++i) ++counts[0][data[i]];
  // n·log2(n) - Σ c·log2(c) bits, in 16.16.
  std::uint64_t sum = 0;
  for (std::size_t value = 0; value < 256; ++value) {
    const std::uint64_t count =
        counts[0][value] + counts[1][value] + counts[2][value] + counts[3][value];
    if (count > 1) sum += count * log2Of(count);
  }
  const std::uint64_t size = data.size();
  const std::uint64_t total = size == 0 ? 0 : size * log2Of(size);
  return (total - std::min(sum, total)) >> 19;  // 16 fractional bits, 8 bits a byte
}

bool deflateLiterals(std::span<const unsigned char> data, bool last,
                     std::vector<unsigned char>& out) {
  LiteralDeflater deflater;
  if (!deflater.ready || data.size() > std::numeric_limits<uInt>::max()) return false;
  z_stream& z = deflater.stream;
  // zlib only reads through next_in.
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  std::size_t produced = out.size();
  out.resize(produced + ::deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT32_MAX);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(room);
    const int status = ::deflate(&z, flush);
    produced += room - z.avail_out;
    if (status == Z_STREAM_END || (!last && status == Z_OK && z.avail_out != 0)) break;
    if (status != Z_OK && status != Z_BUF_ERROR) return false;
    if (produced == out.size()) out.resize(out.size() + out.size() / 2 + 64);
  }
  out.resize(produced);
  return true;
}

}  // namespace edgewick::png
