/*
 * Learns from throwaway libpng readers what the library reports and allows. For an oversized
 * chunk, a reader is fed a short prepared head and then zeros, while callbacks collect its
 * messages in a shared Probe and leave by longjmp. The memory limit is asked of a reader that
 * reads nothing, and the IDAT limit is computed from the image's size, with that memory limit as
 * its floor.
 */
#include "png/read/libpng_probe.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "png/carry/libpng_read_structs.h"
#include "png/read/png_reader.h"

namespace edgewick::png {
namespace {

// Room for what libpng allocates for one chunk at its limit, and no more.
constexpr std::size_t kProbeAllocationLimit = std::size_t{16} << 20;

// Shared with the callbacks through libpng's error and I/O pointers, so it has to outlive the
// reader that holds them.
struct Probe {
  std::jmp_buf jump{};
  std::vector<unsigned char> head;  // signature, IHDR and the long chunk's header
  std::uint64_t chunkEnd = 0;       // where the long chunk's CRC ends
  std::uint64_t at = 0;
  std::vector<LibpngReport> reports;
};

extern "C" [[noreturn]] void probeError(png_structp png, png_const_charp message) {
  auto* probe = static_cast<Probe*>(png_get_error_ptr(png));
  // Recorded before the jump, since control does not come back here; libpng requires that its
  // error handler never return.
  probe->reports.push_back({true, message});
  std::longjmp(probe->jump, 1);
}

extern "C" void probeWarning(png_structp png, png_const_charp message) {
  static_cast<Probe*>(png_get_error_ptr(png))->reports.push_back({false, message});
}

// The long chunk's data reads as zeros; once libpng is past it, the probe is over.
extern "C" void probeRead(png_structp png, png_bytep data, png_size_t length) {
  auto* probe = static_cast<Probe*>(png_get_io_ptr(png));
  // Reading up to chunkEnd exactly is still served. The first request beyond it, for whatever
  // follows the chunk, ends the probe without adding a report.
  if (probe->at + length > probe->chunkEnd) std::longjmp(probe->jump, 1);
  std::size_t given = 0;
  if (probe->at < probe->head.size()) {
    // One request may straddle the end of the head: the part that is left is copied and the
    // remainder zeroed.
    given = std::min<std::size_t>(length, probe->head.size() - probe->at);
    std::memcpy(data, probe->head.data() + probe->at, given);
  }
  std::memset(data + given, 0, length - given);
  probe->at += length;
}

extern "C" png_voidp probeMalloc(png_structp, png_alloc_size_t size) {
  // The limit holds for each allocation, not for their sum; a null return is how libpng learns
  // that memory was refused.
  return size <= kProbeAllocationLimit ? std::malloc(size) : nullptr;
}

extern "C" void probeFree(png_structp, png_voidp pointer) { std::free(pointer); }

void readProbe(Probe& probe) {
  LibpngReadStructs structs;
  structs.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &probe, probeError, probeWarning,
                                         nullptr, probeMalloc, probeFree);
  if (!structs.png) return;
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) return;
  // The zeros' CRC is not the point; nothing is said of it.
  png_set_crc_action(structs.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_read_fn(structs.png, &probe, probeRead);
  // Both ways out, an error and a read past the chunk, land here with a nonzero value. structs is
  // filled in before setjmp and not changed after it, so its pointers still hold good after a
  // jump.
  if (setjmp(probe.jump) != 0) return;
  png_read_info(structs.png, structs.info);
}

}  // namespace

std::vector<LibpngReport> libpngOnOversizedChunk(const ChunkType& type) {
  Probe probe;
  probe.head.assign(kSignature.begin(), kSignature.end());
  // One pixel by one, 8 bits a sample, RGBA, not interlaced.
  const std::array<unsigned char, 13> header = {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0};
  appendChunk(probe.head, chunkType("IHDR"), header);
  constexpr std::uint32_t kLength = kLibpngChunkLimit + 1;
  std::array<unsigned char, kChunkHeaderSize> chunkHeader{};
  putBigEndian32(chunkHeader.data(), kLength);
  std::copy(type.begin(), type.end(), chunkHeader.begin() + 4);
  probe.head.insert(probe.head.end(), chunkHeader.begin(), chunkHeader.end());
  // The head is 8 bytes of signature, 25 of IHDR and 8 of chunk header, so the end lies at 41 +
  // 8,000,001 + 4 = 8,000,046.
  probe.chunkEnd = probe.head.size() + std::uint64_t{kLength} + kCrcSize;
  readProbe(probe);
  // A member of a local is not moved implicitly on return; without std::move the reports would be
  // copied.
  return std::move(probe.reports);
}

std::uint64_t libpngChunkMemoryLimit() {
  LibpngReadStructs structs;
  structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!structs.png) return kLibpngChunkLimit;
  const png_alloc_size_t limit = png_get_chunk_malloc_max(structs.png);
  // 0 is "no limit", which libpng's own builds do not use; the tool's own figure stands in.
  return limit == 0 ? kLibpngChunkLimit : static_cast<std::uint64_t>(limit);
}

std::uint64_t libpngImageDataChunkLimit(std::uint32_t width, std::uint32_t height,
                                        std::size_t pixelBytes) {
  constexpr std::uint64_t kLongest = 0x7FFFFFFF;
  // The extra byte is the filter type that starts each row.
  std::uint64_t rowFactor = std::uint64_t{width} * pixelBytes + 1;
  // Dividing first finds products beyond 32 bits, which go straight to the longest length.
  std::uint64_t limit = height > 0xFFFFFFFFu / rowFactor ? kLongest : height * rowFactor;
  rowFactor = std::min<std::uint64_t>(rowFactor, 32566);
  // Adds 6 bytes for zlib's header and checksum and 5 for each block. At 4000 by 3000 with 4 bytes
  // a pixel, rowFactor is 16001 and the data 48,003,000 bytes; 3001 blocks add 15,005, giving
  // 48,018,011.
  limit = std::min(limit + 6 + 5 * (limit / rowFactor + 1), kLongest);
  return std::max(limit, libpngChunkMemoryLimit());
}

}  // namespace edgewick::png
