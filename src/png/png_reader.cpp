#include "png_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "carry_policy.h"
#include "chunk.h"

namespace edgewick::png {
namespace {

// A pipe's chunk grows the buffer by at least this much at a time, and at most by what the
// buffer already holds, so a declared length is never allocated ahead of its bytes.
constexpr std::size_t kMinimumStep = std::size_t{64} * 1024;

class Source {
 public:
  explicit Source(std::FILE* file) : file_(file) {
    struct stat status {};
    if (::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
      const off_t at = ::ftello(file);
      if (at >= 0 && at <= status.st_size) {
        remaining_ = static_cast<std::uint64_t>(status.st_size - at);
      }
    }
  }

  // Appends the next `count` bytes to `out`; false when the stream ends (or fails) first.
  bool append(std::vector<unsigned char>& out, std::size_t count) {
    // A regular file that cannot hold the rest is known to be cut short without reading it.
    if (remaining_ && count > *remaining_) return false;
    while (count > 0) {
      const std::size_t step =
          remaining_ ? count : std::min(count, std::max(kMinimumStep, out.size()));
      const std::size_t at = out.size();
      out.resize(at + step);
      const std::size_t got = std::fread(out.data() + at, 1, step, file_);
      out.resize(at + got);
      consumed(got);
      if (got < step) return false;
      count -= got;
    }
    return true;
  }

  // Reads up to out.size() bytes; returns how many arrived.
  std::size_t read(std::span<unsigned char> out) {
    const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
    consumed(got);
    return got;
  }

  // Reads past the next `count` bytes; false when the stream ends (or fails) first.
  bool skip(std::size_t count) {
    if (remaining_) {
      if (count > *remaining_) return false;
      if (::fseeko(file_, static_cast<off_t>(count), SEEK_CUR) != 0) return false;
      consumed(count);
      return true;
    }
    std::array<unsigned char, 16384> scratch;
    while (count > 0) {
      const std::size_t step = std::min(count, scratch.size());
      if (std::fread(scratch.data(), 1, step, file_) != step) return false;
      count -= step;
    }
    return true;
  }

 private:
  void consumed(std::size_t count) {
    if (remaining_) *remaining_ -= std::min<std::uint64_t>(count, *remaining_);
  }

  std::FILE* file_;
  std::optional<std::uint64_t> remaining_;  // for a regular file: the bytes still to come
};

bool decoderNeeds(const ChunkType& type) {
  return !isAncillary(type) || !hasValidName(type) || type == chunkType("tRNS");
}

// Reads the chunks after the signature into `input`, stopping as described for readPng. A chunk
// that cannot be completed is left out whole.
void readChunks(Source& source, PngInput& input) {
  CarryPolicy policy;
  bool firstChunk = true;
  bool filtering = true;
  bool afterImageData = false;
  for (;;) {
    std::array<unsigned char, kChunkHeaderSize> header;
    if (source.read(header) != header.size()) return;
    const std::uint32_t length = bigEndian32(header.data());
    ChunkType type;
    std::copy_n(header.begin() + 4, 4, type.begin());
    // libpng insists on IHDR first; dropping a chunk ahead of it could make a bad file decode.
    if (firstChunk) filtering = type == chunkType("IHDR");
    firstChunk = false;
    if (length > kMaxChunkLength) return;
    const std::size_t rest = std::size_t{length} + kCrcSize;

    const bool forDecoder = !filtering || decoderNeeds(type);
    if (!forDecoder && !CarryPolicy::considers(type)) {
      if (!source.skip(rest)) return;
      continue;
    }
    std::vector<unsigned char>& into = forDecoder ? input.decodable : input.carried;
    const std::size_t start = into.size();
    into.insert(into.end(), header.begin(), header.end());
    if (!source.append(into, rest)) {
      into.resize(start);
      return;
    }
    if (forDecoder) {
      if (type == chunkType("IEND")) return;
      afterImageData = afterImageData || type == chunkType("IDAT");
    } else if (!policy.admits(std::span{into}.subspan(start), afterImageData)) {
      into.resize(start);
    }
  }
}

}  // namespace

std::optional<PngInput> readPng(std::FILE* file) {
  Source source(file);
  PngInput input;
  std::array<unsigned char, kSignature.size()> signature{};
  const std::size_t got = source.read(signature);
  input.decodable.assign(signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(got));
  if (got == signature.size() && signature == kSignature) readChunks(source, input);
  if (std::ferror(file)) return std::nullopt;
  return input;
}

}  // namespace edgewick::png
