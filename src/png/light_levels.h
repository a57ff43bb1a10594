#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "encoder.h"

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

// The carried chunks made true of a framed image with a band painted: content light levels
// (cLLI, or the draft's cLLi) measured anew from the image when a carried cICP says it is
// PQ-coded, dropped otherwise, since the band changes the content's light.
std::vector<unsigned char> refreshLightLevels(std::span<const unsigned char> carried,
                                              const TrueColorRows& image);

}  // namespace edgewick::png
