#include "png/write/band_deflate.h"

#include <libdeflate.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

#include "deflate/last_block.h"
#include "deflate/literal_coding.h"

namespace edgewick::png {
namespace {

// Level 7: about zlib 6's size on photographs, in half its time or less, and on unfiltered
// drawings in zlib 6's time or less; zlib's level 8 would code those a few per cent smaller in
// three times the time.
constexpr int kLevel = 7;
// Plain bands are long repeats, which zlib's level 8 often codes smaller still, with zlib's
// settings for image data but the level.
constexpr int kPlainZlibLevel = 8;
constexpr int kPlainWindowBits = -15;
constexpr int kPlainMemoryLevel = 8;

// libdeflate's stream for the band, its last block marked final.
bool deflateWithMatches(std::span<const unsigned char> data, libdeflate_compressor* deflater,
                        deflate::ByteBuffer& out) {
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
bool endWithoutFinal(deflate::ByteBuffer& out, std::size_t at) {
  const std::span<unsigned char> band = std::span{out}.subspan(at);
  const std::optional<deflate::LastBlock> last = deflate::findLastBlock(band);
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

// A stretch from the middle of a band, compressed on its own, tells ahead whether libdeflate's
// matches can pay for themselves on the band. Where coding it as literals comes out clearly
// smaller, as on a fine-textured photograph, the band is coded so without the full search, which
// is nearly all of a band's time; anywhere near the line, the band is compressed both ways and the
// smaller taken. Bands of smooth or repeating pixels, whose matches win, spend the sample's time
// (a thirty-second of the search) for nothing: a larger sample tells a little better and costs
// them more.
constexpr std::size_t kSampleBytes = std::size_t{8} << 10;
constexpr std::size_t kSampledBandBytes = 8 * kSampleBytes;
// Literals take the band when the sample's literal size is under this share of its matched size.
// On the photographs measured, no band whose matches won sampled under 0.915.
constexpr std::uint64_t kLiteralsClearlyWinPercent = 90;
// Only a band whose bytes are spread, 2.8 bits a byte or more as literals, is sampled: on the
// photographs measured, every band under that (smooth or enlarged ones) sampled over 0.91, and
// their matches mostly win by far, so the sample would only cost them.
constexpr std::uint64_t kSampledTenthsOfBitsPerByte = 28;

// Uses `out` past its end as the sample's scratch, which the band's own output needs anyway.
// `literalBytes` is the whole band's size as literals.
bool literalsClearlyWin(std::span<const unsigned char> data, std::uint64_t literalBytes,
                        deflate::ByteBuffer& out, libdeflate_compressor* deflater) {
  if (data.size() < kSampledBandBytes ||
      literalBytes * 80 < std::uint64_t{data.size()} * kSampledTenthsOfBitsPerByte) {
    return false;
  }
  const std::span<const unsigned char> sample =
      data.subspan((data.size() - kSampleBytes) / 2, kSampleBytes);
  const std::size_t at = out.size();
  const std::size_t bound = libdeflate_deflate_compress_bound(deflater, sample.size());
  out.resize(at + bound);
  const std::size_t matched =
      libdeflate_deflate_compress(deflater, sample.data(), sample.size(), out.data() + at, bound);
  out.resize(at);
  return matched > 0 && deflate::literalSizeOf(deflate::countBytes(sample)) * 100 <
                            std::uint64_t{matched} * kLiteralsClearlyWinPercent;
}

// Which of the two codes a plain band smaller differs from image to image, by 4-6 % either way
// (zlib on a screenshot's text, libdeflate on an icon's clear ground), and no stretch of a band
// tells which: a plain band is compressed both ways, which costs it about twice the time, and the
// smaller is kept in `out`. One in a hundred of its bytes at most is not zero, so the second
// coding is small beside the band.
bool deflatePlain(std::span<const unsigned char> data, bool lastBand, deflate::ByteBuffer& out,
                  BandCompressors& compressors) {
  const std::size_t at = out.size();
  libdeflate_compressor* deflater = compressors.matcher();
  if (deflater == nullptr || !deflateWithMatches(data, deflater, out) ||
      !(lastBand || endWithoutFinal(out, at))) {
    return false;
  }
  ZlibDeflater* zlib = compressors.plain();
  deflate::ByteBuffer byZlib;
  // A sync flush ends the band's blocks with an empty stored block, none of them final.
  if (zlib == nullptr || !zlib->compress(data, lastBand ? Z_FINISH : Z_SYNC_FLUSH, byZlib)) {
    return false;
  }
  if (byZlib.size() < out.size() - at) {
    out.resize(at);
    out.insert(out.end(), byZlib.begin(), byZlib.end());
  }
  return true;
}

}  // namespace

BandCompressors::BandCompressors() = default;

BandCompressors::~BandCompressors() { libdeflate_free_compressor(compressor_); }

libdeflate_compressor* BandCompressors::matcher() {
  if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(kLevel);
  return compressor_;
}

ZlibDeflater* BandCompressors::plain() {
  if (zlib_ && zlib_->reset()) return zlib_.get();
  zlib_.reset();  // one that cannot start again goes before another is made
  zlib_.reset(new (std::nothrow)
                  ZlibDeflater(kPlainZlibLevel, kPlainWindowBits, kPlainMemoryLevel, Z_FILTERED));
  if (zlib_ && !zlib_->ready()) zlib_.reset();
  return zlib_.get();
}

bool deflateBand(std::span<const unsigned char> data, BandKind kind, bool lastBand,
                 deflate::ByteBuffer& out, BandCompressors& compressors) {
  const std::size_t at = out.size();
  if (kind == BandKind::kPlain) return deflatePlain(data, lastBand, out, compressors);
  libdeflate_compressor* deflater = compressors.matcher();
  if (deflater == nullptr) return false;
  // Coding a band of few colours as literals never wins.
  const std::uint64_t literalBytes = kind == BandKind::kFewColours
                                         ? UINT64_MAX
                                         : deflate::literalSizeOf(deflate::countBytes(data));
  if (kind == BandKind::kOther && literalsClearlyWin(data, literalBytes, out, deflater)) {
    deflate::LiteralBlocks(data, lastBand).appendTo(out);
    return true;
  }
  if (!deflateWithMatches(data, deflater, out)) return false;
  // Where the matches left the band larger than a Huffman code for its bytes alone would, they
  // did harm, as on fine-textured photographs: literals alone may do better.
  const std::size_t matched = out.size() - at + (lastBand ? 0 : kEmptyStoredBytes);
  if (matched > literalBytes) {
    const deflate::LiteralBlocks literals(data, lastBand);
    if (literals.size() < matched) {
      out.resize(at);
      literals.appendTo(out);
      return true;
    }
  }
  return lastBand || endWithoutFinal(out, at);
}

std::uint32_t bandAdler32(std::span<const unsigned char> data) {
  return libdeflate_adler32(1, data.data(), data.size());
}

}  // namespace edgewick::png
