// The reader hands the decoder every critical chunk of a well-formed prefix in order, and nothing
// after IEND, whatever the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "io/file_handle.h"
#include "support/whole_png.h"

namespace {

constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The whole chunks after the signature, as bytes, up to IEND or the first that cannot be whole.
std::vector<std::vector<unsigned char>> chunksOf(const std::vector<unsigned char>& png) {
  std::vector<std::vector<unsigned char>> chunks;
  std::size_t at = sizeof kSignature;
  while (png.size() >= at && png.size() - at >= 12) {
    const std::uint64_t length = std::uint64_t{png[at]} << 24 | std::uint64_t{png[at + 1]} << 16 |
                                 std::uint64_t{png[at + 2]} << 8 | png[at + 3];
    if (length > 0x7FFFFFFF || length > png.size() - at - 12) break;
    const auto begin = png.begin() + static_cast<std::ptrdiff_t>(at);
    chunks.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(12 + length));
    at += static_cast<std::size_t>(12 + length);
    if (std::memcmp(png.data() + at - length - 8, "IEND", 4) == 0) break;
  }
  return chunks;
}

bool critical(const std::vector<unsigned char>& chunk) { return (chunk[4] & 0x20) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> input(data, data + size);
  input.push_back(0);  // fmemopen wants a buffer of at least one byte
  const edgewick::io::FilePtr stream{fmemopen(input.data(), size, "rb")};
  if (!stream) return 0;
  const std::optional<edgewick::png::PngInput> read = edgewick::png::readPng(stream.get());
  if (!read) __builtin_trap();
  input.pop_back();

  const bool png = size >= 8 && std::equal(std::begin(kSignature), std::end(kSignature), data);
  if (!png) {
    if (read->decodable.size() != std::min<std::size_t>(size, 8) ||
        !std::equal(read->decodable.begin(), read->decodable.end(), data)) {
      __builtin_trap();
    }
    return 0;
  }
  const auto before = chunksOf(input);
  const auto after = chunksOf(read->decodable);
  // Nothing is made up but empty placeholders.
  if (read->decodable.size() > size + 12 * after.size()) __builtin_trap();
  // The critical chunks are the input's, in order.
  std::vector<std::vector<unsigned char>> expected;
  std::vector<std::vector<unsigned char>> kept;
  std::copy_if(before.begin(), before.end(), std::back_inserter(expected), critical);
  std::copy_if(after.begin(), after.end(), std::back_inserter(kept), critical);
  if (kept != expected) __builtin_trap();
  return 0;
}
