#include "png/read/png_reader.h"

#include <algorithm>
#include <array>

#include "png/chunk.h"
#include "png/read/chunk_stand_ins.h"

namespace edgewick::png {
namespace {

// A pipe's chunk grows its buffer by at least this much at a time, and at most by what the
// buffer already holds, so a declared length is never allocated ahead of its bytes.
constexpr std::size_t kMinimumStep = std::size_t{64} * 1024;
// Ancillary chunks up to this long are held whole to check their CRC (see crcCheckedOut); a
// longer one costs libpng's checks little beside its own length.
constexpr std::uint32_t kHeldChunkLimit = 64 * 1024;

constexpr std::uint32_t kHeader = typeCode("IHDR");
constexpr std::uint32_t kPalette = typeCode("PLTE");
constexpr std::uint32_t kImageData = typeCode("IDAT");
constexpr std::uint32_t kEnd = typeCode("IEND");

bool takesCachePlace(std::uint32_t type) {
  return type == typeCode("tEXt") || type == typeCode("zTXt") || type == typeCode("iTXt") ||
         type == typeCode("sPLT");
}

}  // namespace

PngReader::PngReader(ByteSource& source, Mode mode, TextVerdicts* texts)
    : source_(source), mode_(mode), texts_(texts) {}

bool PngReader::append(std::vector<unsigned char>& out, std::size_t count) {
  const std::optional<std::uint64_t> remaining = source_.remaining();
  // A source that cannot hold the rest is known to be cut short; what it has is read.
  const bool complete = !remaining || count <= *remaining;
  if (remaining) count = static_cast<std::size_t>(std::min<std::uint64_t>(count, *remaining));
  while (count > 0) {
    const std::size_t step =
        remaining ? count : std::min(count, std::max(kMinimumStep, out.size()));
    const std::size_t at = out.size();
    out.resize(at + step);
    const std::size_t got = source_.read({out.data() + at, step});
    out.resize(at + got);
    if (got < step) return false;
    count -= got;
  }
  return complete;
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
          source_.read(out.subspan(given, std::min(out.size() - given, passThrough_)));
      given += got;
      passThrough_ -= got;
      if (got == 0) {  // the source was shorter than it said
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

// Prepares the next bytes to hand out, setting aside or reading past what is not handed out,
// or ends the stream.
void PngReader::advance() {
  ready_.clear();
  readyAt_ = 0;
  standIn_ = false;
  crcChecked_ = false;
  ended_ = true;  // unless a chunk to hand out turns up below
  if (!started_) {
    started_ = true;
    std::array<unsigned char, kSignature.size()> signature{};
    const std::size_t got = source_.read(signature);
    if (mode_ != Mode::kScan) {
      ready_.assign(signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(got));
    }
    ended_ = got != signature.size() || signature != kSignature;
    return;
  }
  for (;;) {
    std::array<unsigned char, kChunkHeaderSize> header{};
    std::size_t got = 0;
    if (nextHeader_) {
      got = nextHeader_->size();
      std::copy(nextHeader_->begin(), nextHeader_->end(), header.begin());
      nextHeader_.reset();
    } else {
      got = source_.read(header);
    }
    if (got != header.size()) {
      if (mode_ != Mode::kScan) {
        ready_.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(got));
      }
      return;
    }
    const std::uint32_t length = bigEndian32(header.data());
    ChunkType type;
    std::copy_n(header.begin() + 4, 4, type.begin());
    const std::size_t index = chunkIndex_++;
    // libpng insists on IHDR first: before it, nothing is carried.
    const std::uint32_t code = typeCode(type);
    if (firstChunk_) filtering_ = code == kHeader;
    firstChunk_ = false;
    const bool imageEnd = code == kEnd;
    const bool afterImageData = position_.afterImageData;
    position_.afterImageData = afterImageData || code == kImageData;
    position_.afterPalette = position_.afterPalette || code == kPalette;
    if (length > kMaxChunkLength) {
      // libpng rejects the length as soon as it reads it.
      if (mode_ != Mode::kScan) ready_.assign(header.begin(), header.end());
      return;
    }
    const std::size_t rest = std::size_t{length} + kCrcSize;
    // libpng skips text and sPLT past its chunk cache unread.
    bool cacheFull = false;
    if (filtering_ && takesCachePlace(code)) cacheFull = ++cachedChunks_ > kLibpngCachedChunks;

    if (mode_ == Mode::kScan) {
      // What libpng's reader does not keep, a reader of the framed copy would not see either.
      if (filtering_ && !cacheFull && CarryPolicy::considers(type) && length <= kLibpngChunkLimit) {
        std::vector<unsigned char> chunk(header.begin(), header.end());
        const bool whole = append(chunk, rest);
        // A chunk that cannot be kept fails the run (see CarriedChunks::failed). Compressed text
        // is carried only where it inflates soundly within the run's budget.
        const auto sound = [&] {
          return !texts_ || !mayBeCompressedText(type) ||
                 !compressedTextStart(type, std::span{chunk}.subspan(kChunkHeaderSize, length)) ||
                 texts_->verdict(index, chunk) == TextVerdict::kSound;
        };
        if (whole && policy_.admits(chunk, position_) && sound()) carried_.add(chunk);
        if (!whole) return;
      } else if (!source_.skip(rest)) {
        return;
      }
      if (imageEnd) return;
      continue;
    }

    keptOut_ = mode_ == Mode::kDecode && filtering_ && takesCachePlace(code) && !cacheFull;
    if (mode_ == Mode::kDecode && code == kImageData && !imageDataSeen_) {
      imageDataSeen_ = true;
      const std::optional<std::uint64_t> after = source_.position();
      if (takeImageData_ && after && *after >= kChunkHeaderSize &&
          takeImageData_(*after - kChunkHeaderSize)) {
        setImageDataAside(length);
        return;
      }
    }
    if (mode_ == Mode::kDecode && length > kLibpngChunkLimit && filtering_ && hasValidName(type) &&
        isAncillary(type)) {
      if (const std::optional<std::vector<unsigned char>> data = standInData(type)) {
        tooLarge_ = OversizedChunk{type, length, source_.position(), afterImageData};
        const bool whole = source_.skip(rest);
        appendChunk(ready_, type, *data);
        if (!whole) ready_.resize(kChunkHeaderSize);
        ended_ = !whole;
        standIn_ = true;
        return;
      }
    }
    // Text past the cache goes through as it is, and nothing is inflated or kept for it.
    if (mode_ == Mode::kDecode && !cacheFull && texts_ && mayBeCompressedText(type) &&
        handTextOut(header, index)) {
      return;
    }
    if (mode_ == Mode::kDecode && length <= kHeldChunkLimit && isAncillary(type) &&
        hasValidName(type)) {
      ready_.assign(header.begin(), header.end());
      const bool whole = append(ready_, rest);
      crcChecked_ = whole && hasRightCrc(ready_);
      ended_ = !whole;  // cut short: what there was goes out, and the stream ends there
      return;
    }
    // Straight from the source, as far as it goes, a pipe's as well as a file's, so that a long
    // chunk is never held: one cut short fails in libpng as it would have. IEND is the last chunk
    // handed on: the stream ends once it is out.
    ready_.assign(header.begin(), header.end());
    const std::optional<std::uint64_t> remaining = source_.remaining();
    passThrough_ =
        remaining ? static_cast<std::size_t>(std::min<std::uint64_t>(rest, *remaining)) : rest;
    ended_ = imageEnd || (remaining && rest > *remaining);
    return;
  }
}

// A compressed text chunk, held whole (it is within libpng's limit, and libpng would hold it as
// well) and handed out as it is, or as a stand-in where libpng need not inflate it. False, with
// nothing read, for one that goes through as any other chunk.
bool PngReader::handTextOut(const std::array<unsigned char, kChunkHeaderSize>& header,
                            std::size_t index) {
  const std::uint32_t length = bigEndian32(header.data());
  const std::optional<std::uint64_t> remaining = source_.remaining();
  const std::size_t rest = std::size_t{length} + kCrcSize;
  if (length > kLibpngChunkLimit || (remaining && rest > *remaining)) return false;
  std::vector<unsigned char> chunk(header.begin(), header.end());
  if (!append(chunk, rest)) {
    // Cut short: what there was goes out, and the stream ends there, as libpng would find it.
    ready_ = std::move(chunk);
    ended_ = true;
    return true;
  }
  ChunkType type;
  std::copy_n(header.begin() + 4, 4, type.begin());
  const std::span<const unsigned char> data = std::span{chunk}.subspan(kChunkHeaderSize, length);
  const std::optional<std::size_t> start = compressedTextStart(type, data);
  std::vector<unsigned char> standIn;
  if (start && texts_->verdict(index, chunk) != TextVerdict::kLibpngJudges) {
    standIn = soundTextStandIn(data, *start);
  }
  if (!standIn.empty() && standIn.size() < data.size()) {
    appendChunk(ready_, type, standIn);
    crcChecked_ = true;
  } else {
    ready_ = std::move(chunk);
    crcChecked_ = hasRightCrc(ready_);
  }
  ended_ = false;
  return true;
}

// Walks past the IDAT chunks in a row from the one whose header was just read, keeping the
// header that ends the run for the walk to go on with, and hands out the stand-in instead.
void PngReader::setImageDataAside(std::uint32_t length) {
  std::vector<unsigned char> next;
  bool whole = source_.skip(std::uint64_t{length} + kCrcSize);
  while (whole) {
    std::array<unsigned char, kChunkHeaderSize> header{};
    const std::size_t got = source_.read(header);
    next.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(got));
    ChunkType type;
    std::copy_n(header.begin() + 4, 4, type.begin());
    const std::uint32_t following = bigEndian32(header.data());
    if (got != header.size() || typeCode(type) != kImageData || following > kMaxChunkLength) break;
    ++chunkIndex_;
    whole = source_.skip(std::uint64_t{following} + kCrcSize);
    next.clear();
  }
  // An empty zlib stream: libpng finds the image data's end at once, and nothing after it.
  static constexpr std::array<unsigned char, 8> kEmptyStream{0x78, 0x9C, 0x03, 0x00,
                                                             0x00, 0x00, 0x00, 0x01};
  appendChunk(ready_, chunkType("IDAT"), kEmptyStream);
  nextHeader_ = std::move(next);
  ended_ = false;
}

CarriedChunks PngReader::takeCarried() {
  CarryPolicy::settle(carried_);
  return std::move(carried_);
}

bool readWhole(ByteSource& source, io::Spill& into) {
  PngReader reader(source, PngReader::Mode::kVerbatim);
  std::array<unsigned char, 65536> buffer;
  for (std::size_t got; (got = reader.read(buffer)) > 0;) {
    if (!into.append(std::span{buffer}.first(got))) return false;
  }
  return true;
}

}  // namespace edgewick::png
