#pragma once

#include <cstdio>
#include <optional>
#include <vector>

namespace edgewick::png {

// What of an input PNG the tool uses.
struct PngInput {
  // The signature and the chunks the decoder needs, in their order: the critical ones, tRNS, and
  // any whose name is not valid (so that libpng rejects the file as it would have).
  std::vector<unsigned char> decodable;
  // Whole chunks, byte for byte, that the framed copy carries over (see CarryPolicy).
  std::vector<unsigned char> carried;
};

// Reads a PNG from `file` as far as its own structure goes: the signature, then chunk by chunk up
// to IEND, and not a byte further, so that data appended after the image, or a stream that never
// ends, costs nothing. Reading stops early where the bytes cannot be a PNG: a wrong signature, a
// chunk length over 2^31 - 1, or a stream that ends inside a chunk; what was read up to there (up
// to the start of such a chunk) goes to the decoder, which then rejects it. No chunk's declared
// length is allocated before its bytes have arrived. Ancillary chunks the tool has no use for
// are read past and never kept; until the first chunk turns out to be IHDR nothing is dropped.
// Empty when reading fails (an I/O error, or a directory).
std::optional<PngInput> readPng(std::FILE* file);

}  // namespace edgewick::png
