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
  // The band being filled; per worker the band it compresses, one waiting, its work and the
  // stack its thread reserves. Bands are written in order, so one slower than the rest holds up
  // those after it: with a waiting band for each worker, the others go on meanwhile.
  const std::size_t affordable =
      kEncoderBudget > band ? (kEncoderBudget - band) / (2 * band + work + io::kWorkerStackBytes)
                            : 0;
  const std::size_t workers =
      std::max<std::size_t>(1, std::min({std::size_t{threads}, geometry.bands, affordable}));
  return {static_cast<unsigned>(workers), 2 * workers};
}

}  // namespace edgewick::png
