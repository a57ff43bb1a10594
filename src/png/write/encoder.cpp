#include "png/write/encoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "png/chunk.h"
#include "png/write/band_compression.h"
#include "png/write/band_deflate.h"
#include "png/write/band_geometry.h"
#include "png/write/ordered_work.h"

namespace edgewick::png {
namespace {

constexpr std::size_t kMaxIdatLength = std::size_t{1} << 30;
constexpr std::size_t kGatheredIdatBytes = std::size_t{64} << 10;
bool writeChunk(ByteSink& sink, const ChunkType& type, std::span<const unsigned char> data) {
  std::array<unsigned char, kChunkHeaderSize> header;
  putBigEndian32(header.data(), static_cast<std::uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), header.begin() + 4);
  std::array<unsigned char, kCrcSize> crc;
  putBigEndian32(crc.data(), chunkCrc(type, data));
  return sink.write(header) && sink.write(data) && sink.write(crc);
}

bool writeImageData(ByteSink& sink, std::span<const unsigned char> data) {
  do {
    const std::size_t length = std::min(data.size(), kMaxIdatLength);
    if (!writeChunk(sink, chunkType("IDAT"), data.first(length))) return false;
    data = data.subspan(length);
  } while (!data.empty());
  return true;
}

}  // namespace

struct PngWriter::Impl {
  Geometry geometry;
  ByteSink& sink;
  uLong adler = ::adler32(0, nullptr, 0);
  BandRows band;
  std::size_t nextRow = 0;
  deflate::ByteBuffer gathered;  // small bands' image data, for one chunk
  // Bands' pixel buffers go round: one a worker is done with is filled again by the decoding
  // thread, which so neither waits for fresh pages to be zeroed nor returns them to the kernel.
  // Every value is written before a band is handed on, and no more buffers exist than the bands
  // in flight at once, as without the reuse. Declared before the workers, who use it to the end.
  std::mutex spareMutex;
  std::vector<std::vector<int>> spare;
  OrderedWorkers<BandRows, Band, BandCompressors> workers;

  Impl(std::size_t width, std::size_t height, ByteSink& out, unsigned threads)
      : Impl(Geometry(width, height), out, threads) {}

  Impl(const Geometry& shape, ByteSink& out, unsigned threads)
      : Impl(shape, out, workforceFor(shape, threads)) {}

  Impl(const Geometry& shape, ByteSink& out, Workforce workforce)
      : geometry(shape),
        sink(out),
        workers(
            workforce.workers, workforce.pending,
            [this](BandRows& rows, BandCompressors& compressors) {
              std::optional<Band> compressed = geometry.bands <= 1
                                                   ? compressWhole(rows, geometry)
                                                   : compressBand(rows, geometry, compressors);
              // A band that could not be compressed goes back whole, for another thread.
              if (compressed) recycle(std::move(rows.pixels));
              return compressed;
            },
            [this](Band& compressed) { return write(compressed); }) {
    // Room to gather small bands in, taken now: gathering that failed for want of memory later
    // would cut the image data into other chunks than a run with memory to spare does. Less
    // than two chunks' worth is ever gathered, and never more than the image compresses to.
    const std::size_t raw = geometry.height * geometry.rowBytes;
    gathered.reserve(std::min(2 * kGatheredIdatBytes, raw + raw / 1000 + 64));
    startBand(0);
  }

  void startBand(std::size_t index) {
    band.index = index;
    band.context = contextRowsOf(geometry.firstRow(index));
    band.rows = geometry.endRow(index) - geometry.firstRow(index);
    band.pixels = reused();
    band.pixels.resize((band.context + band.rows) * geometry.width);
  }

  // Only a saving: a buffer that cannot be kept for reuse is let go, and the band it held stands.
  void recycle(std::vector<int>&& pixels) noexcept {
    const std::lock_guard lock(spareMutex);
    try {
      spare.push_back(std::move(pixels));
    } catch (...) {
      std::vector<int>().swap(pixels);
    }
  }

  std::vector<int> reused() {
    const std::lock_guard lock(spareMutex);
    if (spare.empty()) return {};
    std::vector<int> pixels = std::move(spare.back());
    spare.pop_back();
    return pixels;
  }

  bool write(Band& compressed) {
    if (geometry.bands > 1) {
      adler =
          ::adler32_combine64(adler, compressed.adler, static_cast<z_off64_t>(compressed.length));
      if (compressed.last) {
        std::array<unsigned char, 4> trailer;
        putBigEndian32(trailer.data(), static_cast<std::uint32_t>(adler));
        compressed.compressed.insert(compressed.compressed.end(), trailer.begin(), trailer.end());
      }
    }
    return writeCoalesced(compressed.compressed, compressed.last || geometry.bands <= 1);
  }

  // Bands that compress small, as plain ones do, share a chunk: a chunk's twelve bytes of framing
  // are a few per cent of a band of 500 bytes. A band as large as a chunk is written on its own,
  // after what was gathered before it, so that nothing is copied but small bands.
  bool writeCoalesced(const deflate::ByteBuffer& data, bool last) {
    if (data.size() < kGatheredIdatBytes) {
      gathered.insert(gathered.end(), data.begin(), data.end());  // within the room taken
      return (gathered.size() < kGatheredIdatBytes && !last) || writeGathered();
    }
    return writeGathered() && writeImageData(sink, data);
  }

  bool writeGathered() {
    if (gathered.empty()) return true;
    const bool written = writeImageData(sink, gathered);
    gathered.clear();
    return written;
  }
};

PngWriter::PngWriter(std::size_t width, std::size_t height, ByteSink& sink, unsigned workers)
    : impl_(std::make_unique<Impl>(width, height, sink, workers)) {}

PngWriter::~PngWriter() = default;

bool PngWriter::isOneBand(std::size_t width, std::size_t height) {
  return Geometry(width, height).bands <= 1;
}

bool PngWriter::start(const CarriedChunks& carried) {
  std::array<unsigned char, 13> header{};
  putBigEndian32(header.data(), static_cast<std::uint32_t>(impl_->geometry.width));
  putBigEndian32(header.data() + 4, static_cast<std::uint32_t>(impl_->geometry.height));
  header[8] = 8;  // bits per sample
  header[9] = 6;  // RGBA; compression, filter method and interlacing stay 0
  return impl_->sink.write(kSignature) && writeChunk(impl_->sink, chunkType("IHDR"), header) &&
         carried.writeTo(impl_->sink);
}

std::span<int> PngWriter::nextRow() {
  Impl& impl = *impl_;
  const std::size_t within = impl.nextRow - impl.geometry.firstRow(impl.band.index);
  return {impl.band.pixels.data() + (impl.band.context + within) * impl.geometry.width,
          impl.geometry.width};
}

bool PngWriter::rowDone() {
  Impl& impl = *impl_;
  ++impl.nextRow;
  if (impl.nextRow != impl.geometry.endRow(impl.band.index)) return true;
  BandRows full = std::move(impl.band);
  impl.band = BandRows{};
  if (full.index + 1 < impl.geometry.bands) {
    // The next band starts with the last row of this one, which its filters look back on. Where
    // there is no memory for it while the workers hold theirs, they stop, and the caller's
    // thread goes on alone with the same bytes.
    try {
      impl.startBand(full.index + 1);
    } catch (const std::bad_alloc&) {
      impl.workers.retire();
      impl.startBand(full.index + 1);
    }
    const std::size_t values = impl.band.context * impl.geometry.width;
    std::copy(full.pixels.end() - static_cast<std::ptrdiff_t>(values), full.pixels.end(),
              impl.band.pixels.begin());
  }
  return impl.workers.submit(std::move(full));
}

bool PngWriter::finish() {
  Impl& impl = *impl_;
  if (impl.nextRow != impl.geometry.height || !impl.workers.finish()) return false;
  return writeChunk(impl.sink, chunkType("IEND"), {});
}

}  // namespace edgewick::png
