#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace edgewick::png {

// Compresses one band of an image's data with libdeflate, appending to `out` a raw deflate stream
// that the next band's can follow on: its last block's final bit cleared and an empty stored
// block after it, so that it ends on a byte boundary, unless it is the image's last band. Bands
// compressed apart and put one after another so make one deflate stream, whatever the thread
// each was compressed on. A `flat` band, mostly long runs, is compressed harder: on such data
// that costs little and finds longer matches. False when libdeflate or memory fails.
bool deflateBand(std::span<const unsigned char> data, bool flat, bool lastBand,
                 std::vector<unsigned char>& out);

// What one thread's compressors take, made at its first band and kept for the next ones.
constexpr std::size_t kBandCompressorBytes = std::size_t{3} << 19;  // 1.5 MiB

// The Adler-32 of a band's data, as zlib's adler32() gives it, with libdeflate's vector code.
std::uint32_t bandAdler32(std::span<const unsigned char> data);

}  // namespace edgewick::png
