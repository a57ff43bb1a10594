#include "png_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "chunk.h"

namespace edgewick::png {
namespace {

// A pipe's chunk grows its buffer by at least this much at a time, and at most by what the
// buffer already holds, so a declared length is never allocated ahead of its bytes.
constexpr std::size_t kMinimumStep = std::size_t{64} * 1024;

bool decoderNeeds(const ChunkType& type) {
  return !isAncillary(type) || !hasValidName(type) || type == chunkType("tRNS");
}

// Stands in for a chunk left out after the image data has begun, so that libpng still meets a
// chunk there and rejects IDATs split by another chunk as it would have: an empty private
// ancillary chunk, which it reads past without work.
constexpr ChunkType kPlaceholderType = chunkType("skIp");

}  // namespace

PngReader::PngReader(std::FILE* file) : file_(file) {
  const int descriptor = ::fileno(file);
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0) return;
  if (S_ISREG(status.st_mode)) {
    const off_t at = ::ftello(file);
    if (at >= 0 && at <= status.st_size) {
      remaining_ = static_cast<std::uint64_t>(status.st_size - at);
    }
  } else {
    // A pipe or device is shared with whoever reads it next (another run, in a script), so it is
    // read a chunk at a time, past nothing: stdio would read ahead of IEND.
    unbuffered_ = descriptor;
  }
}

std::size_t PngReader::readFile(unsigned char* out, std::size_t count) {
  if (unbuffered_ < 0) {
    const std::size_t got = std::fread(out, 1, count, file_);
    if (remaining_) *remaining_ -= std::min<std::uint64_t>(got, *remaining_);
    return got;
  }
  std::size_t got = 0;
  while (got < count) {
    const ssize_t step = ::read(unbuffered_, out + got, count - got);
    if (step > 0) {
      got += static_cast<std::size_t>(step);
    } else if (step == 0) {
      break;
    } else if (errno != EINTR) {
      readError_ = true;
      break;
    }
  }
  return got;
}

bool PngReader::appendFile(std::vector<unsigned char>& out, std::size_t count) {
  // A regular file that cannot hold the rest is known to be cut short without reading it.
  if (remaining_ && count > *remaining_) return false;
  while (count > 0) {
    const std::size_t step =
        remaining_ ? count : std::min(count, std::max(kMinimumStep, out.size()));
    const std::size_t at = out.size();
    out.resize(at + step);
    const std::size_t got = readFile(out.data() + at, step);
    out.resize(at + got);
    if (got < step) return false;
    count -= got;
  }
  return true;
}

bool PngReader::skipFile(std::size_t count) {
  if (remaining_) {
    if (count > *remaining_ || ::fseeko(file_, static_cast<off_t>(count), SEEK_CUR) != 0) {
      return false;
    }
    *remaining_ -= count;
    return true;
  }
  std::array<unsigned char, 16384> scratch;
  while (count > 0) {
    const std::size_t step = std::min(count, scratch.size());
    if (readFile(scratch.data(), step) != step) return false;
    count -= step;
  }
  return true;
}

std::size_t PngReader::read(std::span<unsigned char> out) {
  std::size_t given = 0;
  while (given < out.size()) {
    if (readyAt_ < ready_.size()) {
      const std::size_t count = std::min(out.size() - given, ready_.size() - readyAt_);
      std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(readyAt_), count,
                  out.begin() + static_cast<std::ptrdiff_t>(given));
      readyAt_ += count;
      given += count;
    } else if (passThrough_ > 0) {
      const std::size_t got =
          readFile(out.data() + given, std::min(out.size() - given, passThrough_));
      given += got;
      passThrough_ -= got;
      if (got == 0) {  // the file was shorter than it said
        passThrough_ = 0;
        ended_ = true;
      }
    } else if (ended_) {
      break;
    } else {
      advance();
    }
  }
  return given;
}

void PngReader::finish() {
  std::array<unsigned char, 16384> scratch;
  while (read(scratch) > 0) {
  }
}

// Prepares the next bytes for the decoder, setting aside or reading past what it does not get,
// or ends the stream.
void PngReader::advance() {
  ready_.clear();
  readyAt_ = 0;
  ended_ = true;  // unless a chunk for the decoder turns up below
  if (!started_) {
    started_ = true;
    std::array<unsigned char, kSignature.size()> signature{};
    const std::size_t got = readFile(signature.data(), signature.size());
    ready_.assign(signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(got));
    ended_ = got != signature.size() || signature != kSignature;
    return;
  }
  for (;;) {
    std::array<unsigned char, kChunkHeaderSize> header;
    if (readFile(header.data(), header.size()) != header.size()) return;
    const std::uint32_t length = bigEndian32(header.data());
    ChunkType type;
    std::copy_n(header.begin() + 4, 4, type.begin());
    // libpng insists on IHDR first; dropping a chunk ahead of it could make a bad file decode.
    if (firstChunk_) filtering_ = type == chunkType("IHDR");
    firstChunk_ = false;
    if (length > kMaxChunkLength) return;
    const std::size_t rest = std::size_t{length} + kCrcSize;

    if (filtering_ && !decoderNeeds(type)) {
      if (!CarryPolicy::considers(type)) {
        if (!skipFile(rest)) return;
      } else {
        const std::size_t start = carried_.size();
        carried_.insert(carried_.end(), header.begin(), header.end());
        if (!appendFile(carried_, rest)) {
          carried_.resize(start);
          return;
        }
        if (!policy_.admits(std::span{carried_}.subspan(start), position_)) {
          carried_.resize(start);
        }
      }
      if (position_.afterImageData) {
        handOnPlaceholder();
        return;
      }
      continue;
    }

    ready_.assign(header.begin(), header.end());
    if (remaining_) {
      if (rest > *remaining_) {
        ready_.clear();
        return;
      }
      passThrough_ = rest;
    } else if (!appendFile(ready_, rest)) {
      ready_.clear();
      return;
    }
    position_.afterImageData = position_.afterImageData || type == chunkType("IDAT");
    position_.afterPalette = position_.afterPalette || type == chunkType("PLTE");
    // IEND is the last chunk handed on: the stream ends once it is out.
    ended_ = type == chunkType("IEND");
    return;
  }
}

void PngReader::handOnPlaceholder() {
  ready_.clear();
  appendChunk(ready_, kPlaceholderType, {});
  ended_ = false;
}

std::optional<PngInput> readPng(std::FILE* file) {
  PngReader reader(file);
  PngInput input;
  std::array<unsigned char, 16384> buffer;
  for (std::size_t got; (got = reader.read(buffer)) > 0;) {
    input.decodable.insert(input.decodable.end(), buffer.begin(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (reader.failed()) return std::nullopt;
  input.carried = reader.carried();
  return input;
}

}  // namespace edgewick::png
