/*
 * Turns a band of pixels into filtered rows and then into compressed bytes. Both entry points
 * index the band's rows by pointer and filter them through filterRowsInto. compressWhole makes a
 * complete zlib stream and then shrinks the window its header declares, while compressBand sorts
 * the band into a kind by its filtered bytes and colours and lets deflateBand append a piece of a
 * shared stream. On failure both return nullopt and leave the band's pixels as they were, so the
 * same band can be tried again.
 */
#include "png/write/band_compression.h"

#include <array>
#include <cstdint>
#include <span>

#include "png/write/band_choice.h"
#include "png/write/row_filter.h"
#include "png/write/zlib_deflater.h"

namespace edgewick::png {
namespace {

// libpng's settings for image data.
constexpr int kLevel = 6;
constexpr int kMemoryLevel = 8;
constexpr int kWindowBits = 15;
constexpr int kStrategy = Z_FILTERED;
// The zlib header for a 32 KiB window at the default level.
constexpr std::array<unsigned char, 2> kZlibHeader = {0x78, 0x9C};

// Rows of libgd truecolor values: `rows[y]` points at `width` of them.
struct TrueColorRows {
  std::span<const int* const> rows;
  std::size_t width = 0;
};

// Filters rows [first, end) into `out`, one after another, as they stand in the image data.
void filterRowsInto(const TrueColorRows& image, const Geometry& geometry, unsigned filters,
                    std::size_t first, std::size_t end, std::span<unsigned char> out) {
  const std::size_t rgbaBytes = geometry.rowBytes - 1;
  std::vector<unsigned char> previous(rgbaBytes, 0);  // the first row is filtered against zeros
  std::vector<unsigned char> current(rgbaBytes);
  std::vector<unsigned char> scratch(geometry.rowBytes);
  // A band that starts below the image's top must be filtered against the real row above it, or
  // its bytes would depend on where the image was cut.
  if (first > 0) toRgba({image.rows[first - 1], image.width}, previous.data());
  for (std::size_t y = first; y < end; ++y) {
    toRgba({image.rows[y], image.width}, current.data());
    filterRow(current, previous.data(), filters, out.data() + (y - first) * geometry.rowBytes,
              scratch.data());
    // Filters look at unfiltered neighbours, so the row just converted becomes `previous`; the
    // other buffer is overwritten next time round.
    std::swap(previous, current);
  }
}

std::vector<unsigned char> filteredRows(const TrueColorRows& image, const Geometry& geometry,
                                        std::size_t first, std::size_t end) {
  std::vector<unsigned char> out((end - first) * geometry.rowBytes);
  filterRowsInto(image, geometry, geometry.filters, first, end, out);
  return out;
}

// libpng narrows the window of a small image's stream; both the compression and the header's
// window field depend on it.
int windowBitsFor(std::size_t dataSize) {
  int bits = kWindowBits;
  if (dataSize <= 16384) {
    unsigned halfWindow = 1u << (bits - 1);
    // Halves the window while half of it still holds the data and 262 bytes more: 1000 bytes stop
    // at 11 bits, since 1262 fits in 2048 but not in 1024. The result never falls below 9.
    while (dataSize + 262 <= halfWindow) {
      halfWindow >>= 1;
      --bits;
    }
  }
  return bits;
}

// Declares the smallest window that holds the data, without the 262 spare bytes: for 1000 bytes a
// first byte of 0x38 becomes 0x28, a window of 1024.
void narrowHeaderWindow(deflate::ByteBuffer& stream, std::size_t dataSize) {
  if (dataSize > 16384 || stream.size() < 2) return;
  unsigned cmf = stream[0];
  if ((cmf & 0x0F) != 8 || (cmf & 0xF0) > 0x70) return;
  unsigned info = cmf >> 4;
  unsigned halfWindow = 1u << (info + 7);
  if (dataSize > halfWindow) return;
  do {
    halfWindow >>= 1;
    --info;
  } while (info > 0 && dataSize <= halfWindow);
  cmf = (cmf & 0x0F) | (info << 4);
  stream[0] = static_cast<unsigned char>(cmf);
  unsigned flags = stream[1] & 0xE0u;
  // The two header bytes, read as one big-endian number, must be a multiple of 31, so changing the
  // first means recomputing the low five bits of the second.
  flags += 0x1F - ((cmf << 8) + flags) % 0x1F;
  stream[1] = static_cast<unsigned char>(flags);
}

// The pointers reach into `band.pixels`, which must not be resized while they are in use.
std::vector<const int*> rowPointers(const BandRows& band, std::size_t width) {
  std::vector<const int*> rows(band.context + band.rows);
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = band.pixels.data() + y * width;
  return rows;
}

}  // namespace

std::optional<Band> compressWhole(const BandRows& band, const Geometry& geometry) {
  const std::vector<const int*> rows = rowPointers(band, geometry.width);
  const std::vector<unsigned char> raw =
      filteredRows({rows, geometry.width}, geometry, 0, geometry.height);
  ZlibDeflater deflater(kLevel, windowBitsFor(raw.size()), kMemoryLevel, kStrategy);
  Band compressed;
  if (!deflater.compress(raw, Z_FINISH, compressed.compressed)) return std::nullopt;
  narrowHeaderWindow(compressed.compressed, raw.size());
  return compressed;
}

std::optional<Band> compressBand(const BandRows& band, const Geometry& geometry,
                                 BandCompressors& compressors) {
  const std::vector<const int*> rows = rowPointers(band, geometry.width);
  const TrueColorRows image{rows, geometry.width};
  const std::size_t first = band.context;
  const std::size_t end = band.context + band.rows;
  std::vector<unsigned char> data = filteredRows(image, geometry, first, end);
  const Flatness flatness = flatnessOf(data);
  BandKind kind = flatness.flat      ? BandKind::kPlain
                  : flatness.drawing ? BandKind::kDrawing
                                     : BandKind::kOther;
  // The subspan skips the context row, which belongs to the band before.
  if (flatness.drawing && hasFewColours(std::span{band.pixels}.subspan(
                              first * geometry.width, band.rows * geometry.width))) {
    filterRowsInto(image, geometry, kFilterNone, first, end, data);  // from the pixels again
    kind = BandKind::kFewColours;
  }
  Band compressed;
  // Goes in first because deflateBand appends after it.
  if (band.index == 0) compressed.compressed.assign(kZlibHeader.begin(), kZlibHeader.end());
  const bool last = band.index + 1 == geometry.bands;
  if (!deflateBand(data, kind, last, compressed.compressed, compressors)) return std::nullopt;
  compressed.last = last;
  // Taken after any refiltering, so that the checksum covers the bytes actually compressed.
  compressed.adler = bandAdler32(data);
  compressed.length = data.size();
  return compressed;
}

}  // namespace edgewick::png
