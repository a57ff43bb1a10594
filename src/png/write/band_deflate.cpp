#include "png/write/band_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "png/write/deflate_blocks.h"
#include "png/write/literal_coding.h"

namespace edgewick::png {
namespace {

// Level 7: about zlib 6's size on photographs, in half its time or less. Level 9 takes twice as
// long on photographs for 2-4 % less, but on flat bands little longer for 6 % less.
constexpr int kLevel = 7;
constexpr int kFlatLevel = 9;

// libdeflate's stream for the band, its last block marked final.
bool deflateWithMatches(std::span<const unsigned char> data, bool flat,
                        std::vector<unsigned char>& out, BandCompressors& compressors) {
  libdeflate_compressor* deflater = compressors.get(flat);
  if (deflater == nullptr) return false;
  const std::size_t at = out.size();
  const std::size_t bound = libdeflate_deflate_compress_bound(deflater, data.size());
  out.resize(at + bound);
  const std::size_t size =
      libdeflate_deflate_compress(deflater, data.data(), data.size(), out.data() + at, bound);
  if (size == 0) return false;
  out.resize(at + size);
  return true;
}

// What an empty stored block adds: at most a byte for its three header bits, then its length
// and the length's complement.
constexpr std::size_t kEmptyStoredBytes = 5;

// Lets the next band's blocks follow the stream in `out` from `at` on: its last block's final bit
// is cleared and an empty stored block ends it on a byte boundary.
bool endWithoutFinal(std::vector<unsigned char>& out, std::size_t at) {
  const std::span<unsigned char> band = std::span{out}.subspan(at);
  const std::optional<LastBlock> last = findLastBlock(band);
  if (!last || (last->end + 7) / 8 != band.size()) return false;
  band[last->header / 8] =
      static_cast<unsigned char>(band[last->header / 8] & ~(1u << (last->header % 8)));
  // Three zero bits (not final, stored) go in the last byte's padding if it has room for them.
  const std::size_t unused = (8 - last->end % 8) % 8;
  if (unused < 3) out.push_back(0);
  constexpr std::array<unsigned char, 4> kEmptyStoredLengths = {0x00, 0x00, 0xFF, 0xFF};
  out.insert(out.end(), kEmptyStoredLengths.begin(), kEmptyStoredLengths.end());
  return true;
}

}  // namespace

BandCompressors::~BandCompressors() {
  libdeflate_free_compressor(usual_);
  libdeflate_free_compressor(harder_);
}

libdeflate_compressor* BandCompressors::get(bool flat) {
  libdeflate_compressor*& own = flat ? harder_ : usual_;
  if (own == nullptr) own = libdeflate_alloc_compressor(flat ? kFlatLevel : kLevel);
  return own;
}

bool deflateBand(std::span<const unsigned char> data, bool lastBand,
                 std::vector<unsigned char>& out, BandCompressors& compressors) {
  // Photographs are rarely this flat: even an enlarged, very smooth one has such a band in a
  // hundred. Counting the zeros alone vectorises; flat bands need no more.
  const auto zeros = static_cast<std::size_t>(std::count(data.begin(), data.end(), 0));
  const bool flat = zeros >= data.size() - data.size() / 20;
  const std::size_t at = out.size();
  if (!deflateWithMatches(data, flat, out, compressors)) return false;
  // Where the matches left the band larger than a Huffman code for its bytes alone would, they
  // did harm, as on fine-textured photographs: literals alone may do better.
  const std::size_t matched = out.size() - at + (lastBand ? 0 : kEmptyStoredBytes);
  if (!flat && matched > literalSizeOf(countBytes(data))) {
    std::vector<unsigned char> literals;
    if (!deflateLiterals(data, lastBand, literals)) return false;
    if (literals.size() < matched) {
      out.resize(at);
      out.insert(out.end(), literals.begin(), literals.end());
      return true;
    }
  }
  return lastBand || endWithoutFinal(out, at);
}

std::uint32_t bandAdler32(std::span<const unsigned char> data) {
  return libdeflate_adler32(1, data.data(), data.size());
}

}  // namespace edgewick::png
