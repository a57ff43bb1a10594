/*
 * Measures the brightest and the average luminance of the pixels given to it and puts both into
 * the carried cLLI or cLLi chunks. lightLevelsUnderBand tells whether the levels need measuring,
 * dropping or nothing; addRow gathers them row by row, chunkData encodes them, and setLightLevels
 * writes them or drops the chunks.
 */
#include "png/carry/light_levels.h"

#include <algorithm>
#include <cmath>

#include "png/chunk.h"

namespace edgewick::png {
namespace {

constexpr std::uint8_t kPqTransfer = 16;  // cICP's transfer characteristics for PQ

// Luminance of each 8-bit PQ code value, in units of 0.0001 cd/m².
std::array<double, 256> pqTable() {
  constexpr double m1 = 2610.0 / 16384;
  constexpr double m2 = 2523.0 / 4096 * 128;
  constexpr double c1 = 3424.0 / 4096;
  constexpr double c2 = 2413.0 / 4096 * 32;
  constexpr double c3 = 2392.0 / 4096 * 32;
  std::array<double, 256> table{};
  for (std::size_t v = 0; v < table.size(); ++v) {
    const double power = std::pow(static_cast<double>(v) / 255, 1 / m2);
    // Near black, power is below c1; without the floor at 0, pow would get a negative base and
    // give NaN.
    const double ratio = std::max(power - c1, 0.0) / (c2 - c3 * power);
    // Code 255 gives power 1 and ratio 1, so 10000 cd/m², stored as 100000000, which fits the
    // chunk's 32 bits.
    table[v] = 10000 * std::pow(ratio, 1 / m1) * 10000;
  }
  return table;
}

const std::array<double, 256>& luminance() {
  static const std::array<double, 256> table = pqTable();
  return table;
}

std::uint32_t rounded(double value) {
  return static_cast<std::uint32_t>(std::clamp(std::llround(value), 0LL, 0xFFFFFFFFLL));
}

bool isLightLevels(const ChunkType& type) {
  return type == chunkType("cLLI") || type == chunkType("cLLi");
}

}  // namespace

void LightLevels::addRow(std::span<const int> pixels) {
  const std::array<double, 256>& table = luminance();
  for (const int pixel : pixels) {
    const auto value = static_cast<std::uint32_t>(pixel);
    // A pixel counts by its largest component, its top 8 bits ignored: 0x00102030 looks up 0x30.
    const std::uint32_t brightest =
        std::max({(value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF});
    const double light = table[brightest];
    brightest_ = std::max(brightest_, light);
    sum_ += light;
  }
  pixels_ += pixels.size();
}

std::array<unsigned char, 8> LightLevels::chunkData() const {
  std::array<unsigned char, 8> data{};
  putBigEndian32(data.data(), rounded(brightest_));
  // With no pixels the average is 0, not 0/0.
  putBigEndian32(data.data() + 4, rounded(pixels_ == 0 ? 0 : sum_ / static_cast<double>(pixels_)));
  return data;
}

LightLevelsUnderBand lightLevelsUnderBand(const CarriedChunks& carried) {
  bool carriesLevels = false;
  bool pq = false;
  for (std::size_t i = 0; i < carried.count(); ++i) {
    if (carried.dropped(i)) continue;
    carriesLevels |= isLightLevels(carried.type(i));
    if (carried.type(i) == chunkType("cICP")) {
      const std::optional<std::vector<unsigned char>> data = carried.data(i);
      pq |= data && data->size() == 4 && (*data)[1] == kPqTransfer;
    }
  }
  if (!carriesLevels) return LightLevelsUnderBand::kNone;
  // The table holds for PQ only, so levels carried without a PQ cICP are dropped, not measured.
  return pq ? LightLevelsUnderBand::kMeasure : LightLevelsUnderBand::kDrop;
}

// Null data drops the chunks.
void setLightLevels(CarriedChunks& carried, const std::array<unsigned char, 8>* data) {
  for (std::size_t i = 0; i < carried.count(); ++i) {
    if (!isLightLevels(carried.type(i))) continue;
    if (data) {
      carried.replaceData(i, *data);  // in the input's own spelling
    } else {
      carried.drop(i);
    }
  }
}

}  // namespace edgewick::png
