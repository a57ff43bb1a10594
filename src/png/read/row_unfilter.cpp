#include "png/read/row_unfilter.h"

#include <cstdint>
#include <cstdlib>

#include "png/wide_vectors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace edgewick::png {
namespace {

// The predictor of PNG's Paeth filter: whichever of left, up and up-left is nearest to
// left + up - up-left, in that order on ties.
inline unsigned paeth(int left, int up, int upLeft) {
  const int p = left + up - upLeft;
  const int toLeft = std::abs(p - left);
  const int toUp = std::abs(p - up);
  const int toUpLeft = std::abs(p - upLeft);
  if (toLeft <= toUp && toLeft <= toUpLeft) return static_cast<unsigned>(left);
  return static_cast<unsigned>(toUp <= toUpLeft ? up : upLeft);
}

inline unsigned char add(unsigned char filtered, unsigned predictor) {
  return static_cast<unsigned char>(filtered + predictor);
}

bool unfilterBytes(unsigned char filter, unsigned char* bytes, std::size_t size,
                   const unsigned char* previous, std::size_t pixelBytes) {
  const std::size_t first = pixelBytes < size ? pixelBytes : size;  // the first pixel's bytes
  switch (filter) {
    case 0:  // None
      return true;
    case 1:  // Sub
      for (std::size_t i = pixelBytes; i < size; ++i) {
        bytes[i] = add(bytes[i], bytes[i - pixelBytes]);
      }
      return true;
    case 2:  // Up
      for (std::size_t i = 0; i < size; ++i) bytes[i] = add(bytes[i], previous[i]);
      return true;
    case 3:  // Average
      for (std::size_t i = 0; i < first; ++i) bytes[i] = add(bytes[i], previous[i] / 2u);
      for (std::size_t i = pixelBytes; i < size; ++i) {
        bytes[i] = add(bytes[i], (unsigned{bytes[i - pixelBytes]} + previous[i]) / 2u);
      }
      return true;
    case 4:  // Paeth
      for (std::size_t i = 0; i < first; ++i) bytes[i] = add(bytes[i], previous[i]);
      for (std::size_t i = pixelBytes; i < size; ++i) {
        bytes[i] =
            add(bytes[i], paeth(bytes[i - pixelBytes], previous[i], previous[i - pixelBytes]));
      }
      return true;
    default:
      return false;
  }
}

#if defined(__SSE2__)

// Sub, Average and Paeth depend on the pixel to the left, so a row goes a pixel at a time; the
// channels of a pixel go together, in 16-bit lanes.
// Assembled in a register: bytes copied into a word in memory and read back as one would wait
// on the store every pixel.
template <std::size_t kPixelBytes>
EDGEWICK_BUILT_IN __m128i loadPixel(const unsigned char* at) {
  std::uint32_t value =
      std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16;
  if constexpr (kPixelBytes == 4) value |= std::uint32_t{at[3]} << 24;
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(value)), _mm_setzero_si128());
}

template <std::size_t kPixelBytes>
EDGEWICK_BUILT_IN void storePixel(unsigned char* at, __m128i pixel) {
  const auto value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(pixel, pixel)));
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  if constexpr (kPixelBytes == 4) at[3] = static_cast<unsigned char>(value >> 24);
}

EDGEWICK_BUILT_IN __m128i absolute(__m128i value) {
  return _mm_max_epi16(value, _mm_sub_epi16(_mm_setzero_si128(), value));
}

EDGEWICK_BUILT_IN __m128i select(__m128i mask, __m128i ifSet, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, otherwise));
}

template <std::size_t kPixelBytes>
EDGEWICK_BUILT_IN bool unfilterPixels(unsigned char filter, unsigned char* bytes, std::size_t size,
                                      const unsigned char* previous) {
  const __m128i low = _mm_set1_epi16(0xFF);
  __m128i left = _mm_setzero_si128();
  __m128i upLeft = _mm_setzero_si128();
  switch (filter) {
    case 1:  // Sub
      for (std::size_t i = 0; i < size; i += kPixelBytes) {
        left = _mm_and_si128(_mm_add_epi16(loadPixel<kPixelBytes>(bytes + i), left), low);
        storePixel<kPixelBytes>(bytes + i, left);
      }
      return true;
    case 3:  // Average
      for (std::size_t i = 0; i < size; i += kPixelBytes) {
        const __m128i up = loadPixel<kPixelBytes>(previous + i);
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(left, up), 1);
        left = _mm_and_si128(_mm_add_epi16(loadPixel<kPixelBytes>(bytes + i), mean), low);
        storePixel<kPixelBytes>(bytes + i, left);
      }
      return true;
    case 4:  // Paeth
      for (std::size_t i = 0; i < size; i += kPixelBytes) {
        const __m128i up = loadPixel<kPixelBytes>(previous + i);
        const __m128i filtered = loadPixel<kPixelBytes>(bytes + i);
        // With p = left + up - up-left: |p - left| needs no left, so only |p - up| and
        // |p - up-left| wait on the pixel before, which keeps the chain from pixel to pixel short.
        const __m128i fromUp = _mm_sub_epi16(up, upLeft);
        const __m128i toLeft = absolute(fromUp);
        const __m128i fromLeft = _mm_sub_epi16(left, upLeft);
        const __m128i toUp = absolute(fromLeft);
        const __m128i toUpLeft = absolute(_mm_add_epi16(fromUp, fromLeft));
        const __m128i notLeft =
            _mm_or_si128(_mm_cmpgt_epi16(toLeft, toUp), _mm_cmpgt_epi16(toLeft, toUpLeft));
        const __m128i upOrUpLeft = select(_mm_cmpgt_epi16(toUp, toUpLeft), upLeft, up);
        const __m128i predictor = select(notLeft, upOrUpLeft, left);
        left = _mm_and_si128(_mm_add_epi16(filtered, predictor), low);
        storePixel<kPixelBytes>(bytes + i, left);
        upLeft = up;
      }
      return true;
    default:
      return unfilterBytes(filter, bytes, size, previous, kPixelBytes);
  }
}

#endif

EDGEWICK_BUILT_IN bool unfilterRowBody(unsigned char filter, std::span<unsigned char> row,
                                       const unsigned char* previous, std::size_t pixelBytes) {
#if defined(__SSE2__)
  // Whole pixels only, as a row of them is.
  if (row.size() % pixelBytes == 0) {
    if (pixelBytes == 3) return unfilterPixels<3>(filter, row.data(), row.size(), previous);
    if (pixelBytes == 4) return unfilterPixels<4>(filter, row.data(), row.size(), previous);
  }
#endif
  return unfilterBytes(filter, row.data(), row.size(), previous, pixelBytes);
}

}  // namespace

bool unfilterRow(unsigned char filter, std::span<unsigned char> row, const unsigned char* previous,
                 std::size_t pixelBytes) {
  return callWide<unfilterRowBody>(filter, row, previous, pixelBytes);
}

}  // namespace edgewick::png
