/*
 * Turns truecolor rows into a complete PNG, written to the sink from signature to IEND. Geometry
 * cuts the image into bands of whole rows. A single band goes through compressWhole(), where zlib
 * makes the entire stream; otherwise compressBand() makes raw deflate pieces that join into one
 * stream, with the zlib header put in front of the first and the combined Adler-32 after the last.
 * The pieces can be compressed in parallel, but must be checksummed and written in band order.
 */
#include "encoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "chunk.h"
#include "ordered_work.h"
#include "row_filter.h"

namespace edgewick::png {
namespace {

constexpr std::size_t kBandBytes = std::size_t{256} * 1024;  // raw filtered bytes in a band
constexpr std::size_t kWindow = 32768;                       // deflate's window
constexpr std::size_t kMaxIdatLength = std::size_t{1} << 30;

// libpng's settings for image data.
constexpr int kLevel = 6;
constexpr int kMemoryLevel = 8;
constexpr int kWindowBits = 15;
constexpr int kStrategy = Z_FILTERED;
// The zlib header for a 32 KiB window at the default level.
constexpr std::array<unsigned char, 2> kZlibHeader = {0x78, 0x9C};

// The members are initialised in the order declared, and later ones use earlier ones, so rowBytes,
// rowsPerBand and bands must keep their order. A width of 100 gives rows of 401 bytes and 262144 /
// 401 = 653 rows a band; a height of 2000 then makes 4 bands, the last of 41 rows. A row longer
// than kBandBytes gets a band to itself.
struct Geometry {
  std::size_t width;
  std::size_t height;
  std::size_t rowBytes;     // filter type byte and four bytes a pixel
  std::size_t rowsPerBand;  // whole rows, so the geometry alone fixes the bands
  std::size_t bands;
  unsigned filters;

  Geometry(std::size_t w, std::size_t h)
      : width(w),
        height(h),
        rowBytes(4 * w + 1),
        rowsPerBand(std::max<std::size_t>(1, kBandBytes / rowBytes)),
        bands((h + rowsPerBand - 1) / rowsPerBand),
        filters(filtersFor(w, h)) {}

  std::size_t firstRow(std::size_t band) const { return band * rowsPerBand; }
  std::size_t endRow(std::size_t band) const { return std::min(height, (band + 1) * rowsPerBand); }
};

// Filters rows [first, end) into one contiguous buffer, as they stand in the image data.
std::vector<unsigned char> filteredRows(const TrueColorRows& image, const Geometry& geometry,
                                        std::size_t first, std::size_t end) {
  const std::size_t rgbaBytes = geometry.rowBytes - 1;
  std::vector<unsigned char> out((end - first) * geometry.rowBytes);
  std::vector<unsigned char> previous(rgbaBytes, 0);  // the first row is filtered against zeros
  std::vector<unsigned char> current(rgbaBytes);
  std::vector<unsigned char> scratch(geometry.rowBytes);
  // Filters refer to the unfiltered row above, so a range that starts inside the image loads that
  // row first. A band's edge then leaves no trace in the filtered bytes.
  if (first > 0) toRgba({image.rows[first - 1], image.width}, previous.data());
  for (std::size_t y = first; y < end; ++y) {
    toRgba({image.rows[y], image.width}, current.data());
    filterRow(current, previous.data(), geometry.filters,
              out.data() + (y - first) * geometry.rowBytes, scratch.data());
    std::swap(previous, current);
  }
  return out;
}

// Owns a deflate state for one stream. It cannot be copied, since zlib's internal state points
// back to the z_stream it was set up with. Check `ready` before using the stream.
struct Deflater {
  z_stream stream{};
  bool ready = false;
  explicit Deflater(int windowBits) {
    ready =
        ::deflateInit2(&stream, kLevel, Z_DEFLATED, windowBits, kMemoryLevel, kStrategy) == Z_OK;
  }
  ~Deflater() {
    if (ready) ::deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses all of `input` with `flush` (Z_SYNC_FLUSH or Z_FINISH), appending to `out`.
  bool run(std::span<const unsigned char> input, int flush, std::vector<unsigned char>& out) {
    // zlib only reads through next_in.
    stream.next_in = const_cast<unsigned char*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    std::size_t produced = out.size();
    // Usually enough for one pass; the loop enlarges the buffer if it is not. On failure `out`
    // keeps its enlarged size and is not fit for use.
    out.resize(produced + ::deflateBound(&stream, static_cast<uLong>(input.size())) + 16);
    for (;;) {
      const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT32_MAX);
      stream.next_out = out.data() + produced;
      stream.avail_out = static_cast<uInt>(room);
      const int status = ::deflate(&stream, flush);
      produced += room - stream.avail_out;
      if (status == Z_STREAM_END) break;
      // Z_BUF_ERROR is not fatal: deflate could make no progress with the room it had, and the
      // next pass offers more.
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
      // A sync flush is complete only if output room is left over; a full buffer may mean that
      // bytes are still pending. Z_FINISH instead goes on until Z_STREAM_END.
      if (flush == Z_SYNC_FLUSH && stream.avail_in == 0 && stream.avail_out > 0) break;
      if (produced == out.size()) out.resize(out.size() + out.size() / 2 + 64);
    }
    out.resize(produced);
    return true;
  }
};

// libpng narrows the window of a small image's stream; both the compression and the header's
// window field depend on it.
int windowBitsFor(std::size_t dataSize) {
  // For 1000 bytes, 1262 fits in 16384, 8192, 4096 and 2048 but not in 1024, which leaves 11 bits,
  // a 2048-byte window. The result never falls below 9, as 262 alone exceeds 256.
  int bits = kWindowBits;
  if (dataSize <= 16384) {
    unsigned halfWindow = 1u << (bits - 1);
    while (dataSize + 262 <= halfWindow) {
      halfWindow >>= 1;
      --bits;
    }
  }
  return bits;
}

// Rewrites the window size in the zlib header to the smallest power of two that holds the data,
// but no less than 256. No match can reach back further than the data itself, so the stream stays
// decodable. For 1000 bytes compressed with 11 bits, the first byte goes from 0x38 to 0x28, which
// states 1024.
void narrowHeaderWindow(std::vector<unsigned char>& stream, std::size_t dataSize) {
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
  // The two header bytes, read as one big-endian number, must be a multiple of 31, so the low five
  // bits are made anew. 0x28 with flags 0x80 is 10368, or 14 modulo 31; adding 17 gives 0x2891 =
  // 31 * 335.
  flags += 0x1F - ((cmf << 8) + flags) % 0x1F;
  stream[1] = static_cast<unsigned char>(flags);
}

// Only compressBand() fills in `adler` and `length`; a whole stream already ends with zlib's own
// checksum.
struct Band {
  std::vector<unsigned char> compressed;
  uLong adler = 0;
  std::size_t length = 0;  // raw bytes
};

// A whole image in one zlib stream, exactly as libpng compresses it.
std::optional<Band> compressWhole(const TrueColorRows& image, const Geometry& geometry) {
  const std::vector<unsigned char> raw = filteredRows(image, geometry, 0, geometry.height);
  Deflater deflater(windowBitsFor(raw.size()));
  if (!deflater.ready) return std::nullopt;
  Band band;
  if (!deflater.run(raw, Z_FINISH, band.compressed)) return std::nullopt;
  narrowHeaderWindow(band.compressed, raw.size());
  return band;
}

// One band of a larger image as raw deflate data, primed with the 32 KiB of filtered data before
// it and ended on a byte boundary (the last band ends the stream).
std::optional<Band> compressBand(const TrueColorRows& image, const Geometry& geometry,
                                 std::size_t index) {
  const std::size_t first = geometry.firstRow(index);
  const std::size_t end = geometry.endRow(index);
  // Enough whole rows to cover the window, rounded up, or as many as there are. Rows of 401 bytes
  // need 82, which is 32882 bytes; the dictionary below takes the last 32768 of them.
  const std::size_t primingRows =
      std::min(first, (kWindow + geometry.rowBytes - 1) / geometry.rowBytes);
  // The priming rows are filtered again here and must come out as they did in the bands before,
  // because matches into the dictionary are resolved against what a decoder has already output.
  const std::vector<unsigned char> raw = filteredRows(image, geometry, first - primingRows, end);
  const std::size_t primingBytes = primingRows * geometry.rowBytes;
  const std::span<const unsigned char> data = std::span{raw}.subspan(primingBytes);

  // Negative window bits select raw deflate, without header or checksum, which may appear only
  // once in the joined stream.
  Deflater deflater(-kWindowBits);
  if (!deflater.ready) return std::nullopt;
  if (primingBytes > 0) {
    const std::size_t dictionary = std::min(primingBytes, kWindow);
    if (::deflateSetDictionary(&deflater.stream, raw.data() + primingBytes - dictionary,
                               static_cast<uInt>(dictionary)) != Z_OK) {
      return std::nullopt;
    }
  }
  Band band;
  if (index == 0) band.compressed.assign(kZlibHeader.begin(), kZlibHeader.end());
  const bool last = index + 1 == geometry.bands;
  if (!deflater.run(data, last ? Z_FINISH : Z_SYNC_FLUSH, band.compressed)) return std::nullopt;
  // Covers this band's own rows and not the priming ones, which the earlier bands count.
  band.adler = ::adler32_z(::adler32(0, nullptr, 0), data.data(), data.size());
  band.length = data.size();
  return band;
}

bool writeChunk(ByteSink& sink, const ChunkType& type, std::span<const unsigned char> data) {
  std::array<unsigned char, kChunkHeaderSize> header;
  putBigEndian32(header.data(), static_cast<std::uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), header.begin() + 4);
  std::array<unsigned char, kCrcSize> crc;
  putBigEndian32(crc.data(), chunkCrc(type, data));
  return sink.write(header) && sink.write(data) && sink.write(crc);
}

bool writeImageData(ByteSink& sink, std::span<const unsigned char> data) {
  // The body runs at least once, so even empty data yields an IDAT. Data of 2.5 GiB is split into
  // chunks of 1, 1 and 0.5 GiB.
  do {
    const std::size_t length = std::min(data.size(), kMaxIdatLength);
    if (!writeChunk(sink, chunkType("IDAT"), data.first(length))) return false;
    data = data.subspan(length);
  } while (!data.empty());
  return true;
}

}  // namespace

bool encodePng(const TrueColorRows& image, std::span<const unsigned char> carried, ByteSink& sink,
               unsigned workers) {
  const Geometry geometry(image.width, image.rows.size());
  std::array<unsigned char, 13> header{};
  putBigEndian32(header.data(), static_cast<std::uint32_t>(geometry.width));
  putBigEndian32(header.data() + 4, static_cast<std::uint32_t>(geometry.height));
  header[8] = 8;  // bits per sample
  header[9] = 6;  // RGBA; compression, filter method and interlacing stay 0
  if (!sink.write(kSignature) || !writeChunk(sink, chunkType("IHDR"), header) ||
      !sink.write(carried)) {
    return false;
  }

  if (geometry.bands <= 1) {
    const std::optional<Band> whole = compressWhole(image, geometry);
    if (!whole || !writeImageData(sink, whole->compressed)) return false;
  } else {
    uLong adler = ::adler32(0, nullptr, 0);
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(workers, geometry.bands));
    const bool written = runInOrder<Band>(
        geometry.bands, threads,
        [&](std::size_t index) { return compressBand(image, geometry, index); },
        [&](std::size_t index, Band& band) {
          // Combining depends on order: `adler` stands for all bands before this one, and the
          // length is that of the band being added. It starts from 1, Adler-32's value for no
          // data.
          adler = ::adler32_combine64(adler, band.adler, static_cast<z_off64_t>(band.length));
          // The checksum is final only once the last band is combined; it goes into that band's
          // buffer and so ends the last IDAT.
          if (index + 1 == geometry.bands) {
            std::array<unsigned char, 4> trailer;
            putBigEndian32(trailer.data(), static_cast<std::uint32_t>(adler));
            band.compressed.insert(band.compressed.end(), trailer.begin(), trailer.end());
          }
          return writeImageData(sink, band.compressed);
        });
    if (!written) return false;
  }
  return writeChunk(sink, chunkType("IEND"), {});
}

}  // namespace edgewick::png
