#include "band_deflate.h"

#include <libdeflate.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "deflate_blocks.h"

namespace edgewick::png {
namespace {

// Level 7: about zlib 6's size on photographs, in half its time or less. Level 9 takes twice as
// long on photographs for 2-4 % less, but on flat bands little longer for 6 % less.
constexpr int kLevel = 7;
constexpr int kFlatLevel = 9;

struct CompressorFree {
  void operator()(libdeflate_compressor* compressor) const noexcept {
    libdeflate_free_compressor(compressor);
  }
};

using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// One compressor of each level a thread, made at its first band of that kind and kept for the
// next ones.
libdeflate_compressor* compressor(bool flat) {
  thread_local Compressor usual;
  thread_local Compressor harder;
  Compressor& own = flat ? harder : usual;
  if (!own) own.reset(libdeflate_alloc_compressor(flat ? kFlatLevel : kLevel));
  return own.get();
}

}  // namespace

bool deflateBand(std::span<const unsigned char> data, bool flat, bool lastBand,
                 std::vector<unsigned char>& out) {
  libdeflate_compressor* deflater = compressor(flat);
  if (deflater == nullptr) return false;
  const std::size_t at = out.size();
  const std::size_t bound = libdeflate_deflate_compress_bound(deflater, data.size());
  out.resize(at + bound + 5);
  const std::size_t size =
      libdeflate_deflate_compress(deflater, data.data(), data.size(), out.data() + at, bound);
  if (size == 0) return false;
  out.resize(at + size);
  if (lastBand) return true;
  // The band's last block is marked final; clearing that bit lets the next band's blocks follow.
  const std::span<unsigned char> band = std::span{out}.subspan(at);
  const std::optional<LastBlock> last = findLastBlock(band);
  if (!last || (last->end + 7) / 8 != band.size()) return false;
  band[last->header / 8] =
      static_cast<unsigned char>(band[last->header / 8] & ~(1u << (last->header % 8)));
  // An empty stored block: three zero bits (not final, stored), padding to the byte, then a
  // length of 0 and its complement. The padding of the last byte holds the three bits if it has
  // room for them.
  const std::size_t unused = (8 - last->end % 8) % 8;
  if (unused < 3) out.push_back(0);
  constexpr std::array<unsigned char, 4> kEmptyStoredLengths = {0x00, 0x00, 0xFF, 0xFF};
  out.insert(out.end(), kEmptyStoredLengths.begin(), kEmptyStoredLengths.end());
  return true;
}

std::uint32_t bandAdler32(std::span<const unsigned char> data) {
  return libdeflate_adler32(1, data.data(), data.size());
}

}  // namespace edgewick::png
