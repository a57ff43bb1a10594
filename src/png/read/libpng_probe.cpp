#include "png/read/libpng_probe.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "png/callback_guard.h"
#include "png/carry/libpng_read_structs.h"
#include "png/read/png_reader.h"
#include "png/read/read_ahead.h"

namespace edgewick::png {
namespace {

struct Probe {
  std::jmp_buf jump{};
  std::vector<unsigned char> head;  // signature, IHDR, any image data and the chunk's header
  const OversizedChunk* chunk = nullptr;
  std::optional<ReadAhead> source;  // libpng reads eXIf a byte at a time
  std::uint64_t at = 0;             // of the probe's bytes, the head's first
  std::vector<LibpngReport> reports;
  bool outOfMemory = false;  // in a callback, which then jumped back
};

// A report kept, unless memory runs out (see callback_guard.h).
bool keep(Probe& probe, bool fatal, png_const_charp message) {
  return withoutExceptions(probe.outOfMemory, [&] { probe.reports.push_back({fatal, message}); });
}

extern "C" [[noreturn]] void probeError(png_structp png, png_const_charp message) {
  auto* probe = static_cast<Probe*>(png_get_error_ptr(png));
  keep(*probe, true, message);
  std::longjmp(probe->jump, 1);
}

extern "C" void probeWarning(png_structp png, png_const_charp message) {
  auto* probe = static_cast<Probe*>(png_get_error_ptr(png));
  if (!keep(*probe, false, message)) std::longjmp(probe->jump, 1);
}

// The chunk's data and CRC from `offset` on, as far as the source has them; zeros where it
// cannot be read at an offset.
std::size_t chunkBytes(Probe& probe, std::uint64_t offset, unsigned char* out, std::size_t count) {
  if (!probe.chunk->dataAt) {
    std::memset(out, 0, count);
    return count;
  }
  return probe.source->readAt(*probe.chunk->dataAt + offset, {out, count});
}

// Past the chunk's CRC, or where the file ends inside it, the probe is over: what follows is
// the file's own, and the reader that goes on says what it says of it.
extern "C" void probeRead(png_structp png, png_bytep data, png_size_t length) {
  auto* probe = static_cast<Probe*>(png_get_io_ptr(png));
  const std::uint64_t chunkEnd =
      probe->head.size() + std::uint64_t{probe->chunk->length} + kCrcSize;
  if (probe->at + length > chunkEnd) std::longjmp(probe->jump, 1);
  std::size_t given = 0;
  if (probe->at < probe->head.size()) {
    given =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, probe->head.size() - probe->at));
    std::memcpy(data, probe->head.data() + probe->at, given);
  }
  const std::uint64_t offset = probe->at + given - probe->head.size();
  bool whole = given == length;
  if (!whole) {
    withoutExceptions(probe->outOfMemory, [&] {
      whole = chunkBytes(*probe, offset, data + given, length - given) == length - given;
    });
  }
  if (!whole) std::longjmp(probe->jump, 1);
  probe->at += length;
}

// libgd's reader would have what libpng asks for here: the chunk's whole data, which it reads
// next. The probe cannot hold that, and stops: where the file ends inside the chunk, that read
// ends libgd's run with nothing said in between (the reader that goes on says it), and a whole
// chunk longer than kProbeMemory is said of only as far as this.
extern "C" png_voidp probeMalloc(png_structp png, png_alloc_size_t size) {
  if (size <= kProbeMemory) return std::malloc(size);
  std::longjmp(static_cast<Probe*>(png_get_mem_ptr(png))->jump, 1);
}

extern "C" void probeFree(png_structp, png_voidp pointer) { std::free(pointer); }

void readProbe(Probe& probe) {
  LibpngReadStructs structs;
  structs.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &probe, probeError, probeWarning,
                                         &probe, probeMalloc, probeFree);
  if (!structs.png) return;
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) return;
  // Zeros in place of the data: their CRC is not the point, and nothing is said of it.
  if (!probe.chunk->dataAt) png_set_crc_action(structs.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_read_fn(structs.png, &probe, probeRead);
  if (setjmp(probe.jump) != 0) {
    if (probe.outOfMemory) throw std::bad_alloc();
    return;
  }
  png_read_info(structs.png, structs.info);
  if (probe.chunk->afterImageData) {
    std::array<unsigned char, 4> row{};
    png_read_row(structs.png, row.data(), nullptr);
    png_read_end(structs.png, nullptr);  // as libgd ends its read
  }
}

}  // namespace

std::vector<LibpngReport> libpngOnOversizedChunk(const OversizedChunk& chunk,
                                                 const ByteSource& source) {
  Probe probe;
  probe.chunk = &chunk;
  probe.source.emplace(source);
  probe.head.assign(kSignature.begin(), kSignature.end());
  const std::array<unsigned char, 13> header = {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0};
  appendChunk(probe.head, chunkType("IHDR"), header);
  if (chunk.afterImageData) {
    // One row of one pixel, its filter type and four zeros, in a stored block.
    static constexpr std::array<unsigned char, 16> kRow = {
        0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x01};
    appendChunk(probe.head, chunkType("IDAT"), kRow);
  }
  std::array<unsigned char, kChunkHeaderSize> chunkHeader{};
  putBigEndian32(chunkHeader.data(), chunk.length);
  std::copy(chunk.type.begin(), chunk.type.end(), chunkHeader.begin() + 4);
  probe.head.insert(probe.head.end(), chunkHeader.begin(), chunkHeader.end());
  readProbe(probe);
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
