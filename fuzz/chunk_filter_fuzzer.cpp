// The chunk filter keeps every critical chunk in order, leaves a well-formed chunk sequence
// followed by exactly the bytes it could not parse, and filtering twice changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cli/chunk_filter.h"

namespace {

constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct Parsed {
  std::vector<std::vector<unsigned char>> chunks;  // whole chunks, as bytes
  std::vector<unsigned char> rest;                 // what follows IEND or a broken chunk
};

// A type holding anything but ASCII letters is not removable, so its chunk is expected to stay.
// Bit 0x20 of the first letter is set in lower case, PNG's mark of an ancillary chunk: gAMA may
// go, IDAT may not. tRNS is ancillary too, but it carries transparency.
bool removable(const unsigned char* type) {
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = type[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return (type[0] & 0x20) != 0 && std::memcmp(type, "tRNS", 4) != 0;
}

// Needs the 8 signature bytes to be there, or the unsigned subtraction below would wrap. The 12
// are a chunk's length, type and CRC; the CRC's value is not checked.
Parsed parse(const std::vector<unsigned char>& png) {
  Parsed parsed;
  std::size_t at = sizeof kSignature;
  while (png.size() - at >= 12) {
    const std::uint64_t length = std::uint64_t{png[at]} << 24 | std::uint64_t{png[at + 1]} << 16 |
                                 std::uint64_t{png[at + 2]} << 8 | png[at + 3];
    if (length > 0x7FFFFFFF || length > png.size() - at - 12) break;
    const auto begin = png.begin() + static_cast<std::ptrdiff_t>(at);
    parsed.chunks.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(12 + length));
    at += 12 + length;
    // `at` is already past the chunk, so this looks back to its type: 13 data bytes from offset 8
    // leave `at` at 33, and 33 - 13 - 8 = 12.
    if (std::memcmp(png.data() + at - length - 8, "IEND", 4) == 0) break;
  }
  parsed.rest.assign(png.begin() + static_cast<std::ptrdiff_t>(at), png.end());
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> input(data, data + size);
  std::vector<unsigned char> once = input;
  edgewick::dropUnusedChunks(once);
  std::vector<unsigned char> twice = once;
  edgewick::dropUnusedChunks(twice);
  if (twice != once) __builtin_trap();

  // 16 bytes reach just past the first chunk's type, which keeps the comparison at 12 in bounds.
  const bool png = size >= 16 && std::equal(std::begin(kSignature), std::end(kSignature), data) &&
                   std::memcmp(data + 12, "IHDR", 4) == 0;
  if (!png) {
    if (once != input) __builtin_trap();
    return 0;
  }
  const Parsed before = parse(input);
  const Parsed after = parse(once);
  std::vector<std::vector<unsigned char>> kept;
  for (const auto& chunk : before.chunks) {
    if (!removable(chunk.data() + 4)) kept.push_back(chunk);
  }
  if (!std::equal(kSignature, kSignature + 8, once.begin())) __builtin_trap();
  if (after.chunks != kept || after.rest != before.rest) __builtin_trap();
  return 0;
}
