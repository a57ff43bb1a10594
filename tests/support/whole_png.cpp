/*
 * Feeds a whole in-memory image to the row-at-a-time writer, and in the other direction copies a
 * file into a spill that two readers walk in turn, first for chunks, then for decoded bytes.
 */
#include "support/whole_png.h"

#include <algorithm>
#include <array>

#include "io/spill.h"
#include "png/read/byte_source.h"

namespace edgewick::png {

bool encodePng(const TrueColorRows& image, std::span<const unsigned char> carried, ByteSink& sink,
               unsigned workers) {
  PngWriter writer(image.width, image.rows.size(), sink, workers);
  if (!writer.start(CarriedChunks::of(carried))) return false;
  for (const int* row : image.rows) {
    // The writer lends this row's storage, so it must be filled before rowDone().
    const std::span<int> out = writer.nextRow();
    std::copy(row, row + image.width, out.begin());
    if (!writer.rowDone()) return false;
  }
  return writer.finish();
}

std::optional<PngInput> readPng(std::FILE* file) {
  FileSource fileSource(file);
  io::Spill whole;
  if (!readWhole(fileSource, whole) || fileSource.failed()) return std::nullopt;
  SpillSource memory(whole);
  PngInput input;
  PngReader scan(memory, PngReader::Mode::kScan);
  scan.finish();
  input.carried = scan.takeCarried().bytes();
  // Both readers share this source; without the rewind, decoding would begin where the scan
  // stopped.
  memory.rewind();
  PngReader decode(memory, PngReader::Mode::kDecode);
  std::array<unsigned char, 16384> buffer;
  // Zero ends the loop. A read may fill only part of the buffer, so just `got` bytes are appended:
  // 20000 could arrive as 16384, then 3616.
  for (std::size_t got; (got = decode.read(buffer)) > 0;) {
    input.decodable.insert(input.decodable.end(), buffer.begin(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return input;
}

}  // namespace edgewick::png
