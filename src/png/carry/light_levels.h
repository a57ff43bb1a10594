#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "png/carry/carried_chunks.h"

namespace edgewick::png {

// MaxCLL and MaxFALL, as cLLI states them, of pixels whose red, green and blue samples are coded
// with the PQ curve (SMPTE ST 2084): per pixel the brightest of the three in cd/m², then the
// largest over the image and the mean over it, in units of 0.0001 cd/m².
class LightLevels {
 public:
  void addRow(std::span<const int> pixels);  // libgd truecolor values
  std::array<unsigned char, 8> chunkData() const;

 private:
  double brightest_ = 0;
  double sum_ = 0;
  std::uint64_t pixels_ = 0;
};

// What a band painted over the image means for the carried content light levels (cLLI, or the
// draft's cLLi), which state the content's brightest pixel and brightest average.
enum class LightLevelsUnderBand {
  kNone,     // none are carried
  kMeasure,  // a carried cICP says the image is PQ-coded: they can be measured anew
  kDrop,     // they cannot be measured, and a stale figure is worse than none
};
LightLevelsUnderBand lightLevelsUnderBand(const CarriedChunks& carried);

// Replaces the carried light levels' data by `data`, or drops them where it is null.
void setLightLevels(CarriedChunks& carried, const std::array<unsigned char, 8>* data);

}  // namespace edgewick::png
