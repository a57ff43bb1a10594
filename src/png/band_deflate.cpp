#include "band_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <memory>

namespace edgewick::png {
namespace {

// Level 7: about zlib 6's size on photographs, in half its time or less.
constexpr int kLevel = 7;

struct CompressorFree {
  void operator()(libdeflate_compressor* compressor) const noexcept {
    libdeflate_free_compressor(compressor);
  }
};

// One compressor a thread, made at its first band and kept for the next ones.
libdeflate_compressor* compressor() {
  thread_local const std::unique_ptr<libdeflate_compressor, CompressorFree> own{
      libdeflate_alloc_compressor(kLevel)};
  return own.get();
}

struct Inflater {
  z_stream stream{};
  bool ready = false;
  Inflater() { ready = ::inflateInit2(&stream, -15) == Z_OK; }
  ~Inflater() {
    if (ready) ::inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Walks the blocks of a whole raw deflate stream, as zlib's examples/gzjoin.c does, and clears
// the final bit of its last block. Returns the number of unused bits in its last byte, or -1 if
// the stream does not inflate.
int clearFinalBit(std::span<unsigned char> stream) {
  Inflater inflater;
  if (!inflater.ready || stream.empty()) return -1;
  z_stream& z = inflater.stream;
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  std::array<unsigned char, 1 << 16> scratch;
  // The first block's header starts the stream; its final bit is the lowest of the first byte.
  unsigned char* finalByte = stream.data();
  unsigned char finalMask = 1;
  for (;;) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    const int status = ::inflate(&z, Z_BLOCK);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return -1;
    if ((z.data_type & 128) == 0) {
      if (status == Z_BUF_ERROR && z.avail_in == 0) return -1;  // cut short
      continue;
    }
    // At a block boundary: the block just ended was the last if its header said so.
    if ((*finalByte & finalMask) != 0) {
      *finalByte = static_cast<unsigned char>(*finalByte & ~finalMask);
      return z.data_type & 7;
    }
    // The next header starts right after the bits used: in the last byte taken, or the next.
    const int unused = z.data_type & 7;
    if (unused != 0) {
      finalByte = z.next_in - 1;
      finalMask = static_cast<unsigned char>(0x100 >> unused);
    } else {
      if (z.avail_in == 0) return -1;
      finalByte = z.next_in;
      finalMask = 1;
    }
  }
}

}  // namespace

bool deflateBand(std::span<const unsigned char> data, bool last, std::vector<unsigned char>& out) {
  libdeflate_compressor* deflater = compressor();
  if (deflater == nullptr) return false;
  const std::size_t at = out.size();
  const std::size_t bound = libdeflate_deflate_compress_bound(deflater, data.size());
  out.resize(at + bound + 5);
  const std::size_t size =
      libdeflate_deflate_compress(deflater, data.data(), data.size(), out.data() + at, bound);
  if (size == 0) return false;
  out.resize(at + size);
  if (last) return true;
  const int unused = clearFinalBit(std::span{out}.subspan(at));
  if (unused < 0) return false;
  // An empty stored block: three zero bits (not final, stored), padding to the byte, then a
  // length of 0 and its complement. The padding of the last byte holds the three bits if it has
  // room for them.
  if (unused < 3) out.push_back(0);
  constexpr std::array<unsigned char, 4> kEmptyStoredLengths = {0x00, 0x00, 0xFF, 0xFF};
  out.insert(out.end(), kEmptyStoredLengths.begin(), kEmptyStoredLengths.end());
  return true;
}

}  // namespace edgewick::png
