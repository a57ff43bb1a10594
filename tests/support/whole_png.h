#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "png/byte_sink.h"
#include "png/read/png_reader.h"
#include "png/write/encoder.h"

namespace edgewick::png {

// The pixels to encode: `rows[y]` points at `width` libgd truecolor values (alpha in bits 24-30,
// 0 opaque .. 127 transparent; red, green and blue in bits 16-23, 8-15 and 0-7).
struct TrueColorRows {
  std::span<const int* const> rows;
  std::size_t width = 0;
};

// The tool's writer fed a whole image at once, with `carried` (whole chunks) between IHDR and the
// image data. False when memory, zlib or the sink fails; the sink then holds an incomplete file.
bool encodePng(const TrueColorRows& image, std::span<const unsigned char> carried, ByteSink& sink,
               unsigned workers);

// What both of the tool's walks over a whole file give: the decoder's bytes and the chunks to
// carry over.
struct PngInput {
  std::vector<unsigned char> decodable;
  std::vector<unsigned char> carried;  // see CarriedChunks::bytes
};

// Both walks over everything in `file`; empty when reading fails.
std::optional<PngInput> readPng(std::FILE* file);

}  // namespace edgewick::png
