#include "png/write/band_geometry.h"

#include "io/worker_thread.h"
#include "png/write/band_deflate.h"
#include "png/write/row_filter.h"

namespace edgewick::png {
namespace {

constexpr std::size_t kBandBytes = std::size_t{256} * 1024;  // raw filtered bytes in a band
// What the bands in flight and the workers compressing them may hold at once, at any width and
// on any number of CPUs: below it the decoder's rows and the rest of the process fit in 64 MiB.
constexpr std::size_t kEncoderBudget = std::size_t{40} << 20;
// Bands that may wait, decoded, beyond one for each worker: enough that a worker finishing a band
// finds the next at once, while a band slower than the rest holds up only these. Twice as many
// bands as workers was no faster and held a band's pixels more for every worker.
constexpr std::size_t kSpareBands = 2;

}  // namespace

Geometry::Geometry(std::size_t w, std::size_t h)
    : width(w),
      height(h),
      rowBytes(4 * w + 1),
      rowsPerBand(std::max<std::size_t>(1, kBandBytes / rowBytes)),
      bands((h + rowsPerBand - 1) / rowsPerBand),
      filters(filtersFor(w, h)) {}

std::size_t Geometry::bandBytes() const { return (1 + rowsPerBand) * width * sizeof(int); }

std::size_t Geometry::workBytes() const {
  const std::size_t raw = rowsPerBand * rowBytes;
  return raw + 3 * rowBytes + raw + raw / 1000 + 64 + kBandCompressorBytes;
}

Workforce workforceFor(const Geometry& geometry, unsigned threads) {
  if (geometry.bands <= 1) return {1, 1};
  const std::size_t band = geometry.bandBytes();
  const std::size_t work = geometry.workBytes();
  // The band being filled and kSpareBands waiting; per worker, the band it compresses, its work
  // and the stack its thread reserves.
  const std::size_t fixed = (1 + kSpareBands) * band;
  const std::size_t affordable =
      kEncoderBudget > fixed ? (kEncoderBudget - fixed) / (band + work + io::kWorkerStackBytes) : 0;
  const std::size_t workers =
      std::max<std::size_t>(1, std::min({std::size_t{threads}, geometry.bands, affordable}));
  return {static_cast<unsigned>(workers), workers + kSpareBands};
}

}  // namespace edgewick::png
