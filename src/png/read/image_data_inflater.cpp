#include "png/read/image_data_inflater.h"

#include <algorithm>
#include <array>
#include <optional>

#include "deflate/walker.h"
#include "png/chunk.h"
#include "png/read/deflate_check_aside.h"

#if EDGEWICK_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include "io/shared_library.h"

namespace edgewick::png {
namespace {

// ISA-L, opened the first time an image needs it: most runs, small images, never do.
struct Isal {
  decltype(&isal_inflate_init) init = nullptr;
  decltype(&isal_inflate) inflate = nullptr;
};

const Isal* isal() {
  static const Isal calls = [] {
    void* library = io::openSharedLibrary(EDGEWICK_ISAL_LIBRARY);
    Isal found;
    // The casts from the data pointers dlsym gives are what POSIX makes of them.
    found.init = reinterpret_cast<decltype(&isal_inflate_init)>(
        io::sharedLibrarySymbol(library, "isal_inflate_init"));
    found.inflate =
        reinterpret_cast<decltype(&isal_inflate)>(io::sharedLibrarySymbol(library, "isal_inflate"));
    return found;
  }();
  return calls.init != nullptr && calls.inflate != nullptr ? &calls : nullptr;
}

// Given to ISA-L at a time: large enough that it runs on long stretches, small beside the rows.
constexpr std::size_t kInputBytes = std::size_t{64} * 1024;
constexpr std::array<unsigned char, 4> kIdat{'I', 'D', 'A', 'T'};

std::uint32_t crcOfType() { return crcAfter(0, kIdat); }

}  // namespace

std::unique_ptr<ImageDataInflater> ImageDataInflater::create(const ByteSource& source,
                                                             std::uint64_t dataAt,
                                                             std::uint64_t longestChunk) {
  std::array<unsigned char, kChunkHeaderSize + 2> start{};
  if (dataAt < kChunkHeaderSize ||
      source.readAt(dataAt - kChunkHeaderSize, start) != start.size() ||
      !std::equal(kIdat.begin(), kIdat.end(), start.begin() + 4)) {
    return nullptr;
  }
  const std::uint32_t length = bigEndian32(start.data());
  // The stream's header: deflate with a 32 KiB window, no preset dictionary, its check sound. A
  // smaller window lets zlib refuse distances ISA-L would follow; anything else is libpng's to
  // judge. A first chunk too short to hold the header is left to libpng as well.
  if (isal() == nullptr || length < 2 || length > longestChunk ||
      deflate::zlibWindow(start[kChunkHeaderSize], start[kChunkHeaderSize + 1]) != 32768u) {
    return nullptr;
  }
  return std::unique_ptr<ImageDataInflater>(
      new ImageDataInflater(source, dataAt, length, longestChunk));
}

ImageDataInflater::ImageDataInflater(const ByteSource& source, std::uint64_t chunkAt,
                                     std::uint32_t length, std::uint64_t longestChunk)
    : longestChunk_(longestChunk),
      state_(std::make_unique<inflate_state>()),
      check_(std::make_unique<deflate::Walker>()),
      input_(kInputBytes),
      ahead_(source),
      at_(chunkAt),
      chunkLeft_(length),
      crc_(crcOfType()) {
  isal()->init(state_.get());
  state_->crc_flag = ISAL_ZLIB;
}

ImageDataInflater::~ImageDataInflater() = default;

// Moves on to the next chunk once the current one is read: checks its CRC and reads the next
// header. False where that chunk is not IDAT (the image data is over) or something is wrong.
bool ImageDataInflater::nextChunk() {
  std::array<unsigned char, kCrcSize + kChunkHeaderSize> bytes{};
  if (ahead_.readAt(at_, bytes) != bytes.size() || bigEndian32(bytes.data()) != crc_) {
    irregular_ = true;
    return false;
  }
  at_ += kCrcSize;
  const std::uint32_t length = bigEndian32(bytes.data() + kCrcSize);
  if (!std::equal(kIdat.begin(), kIdat.end(), bytes.begin() + kCrcSize + 4)) {
    imageDataOver_ = true;
    return false;
  }
  // Longer, and libpng says so of it.
  if (length > longestChunk_) {
    irregular_ = true;
    return false;
  }
  at_ += kChunkHeaderSize;
  chunkLeft_ = length;
  crc_ = crcOfType();
  return true;
}

// Gathers the image data that follows into the input, across as many IDAT chunks as it takes to
// fill it, and walks it through the deflate check before ISA-L sees it. False where there is
// none (the image data is over, or irregular).
bool ImageDataInflater::refill() {
  std::size_t gathered = 0;
  while (gathered < input_.size()) {
    if (chunkLeft_ == 0) {
      if (imageDataOver_ || !nextChunk()) break;
      continue;
    }
    const std::size_t count = std::min<std::size_t>(chunkLeft_, input_.size() - gathered);
    const std::span<unsigned char> into{input_.data() + gathered, count};
    if (ahead_.readAt(at_, into) != count) {
      irregular_ = true;
      return false;
    }
    crc_ = crcAfter(crc_, into);
    at_ += count;
    chunkLeft_ -= static_cast<std::uint32_t>(count);
    gathered += count;
  }
  if (irregular_) return false;
  // The check walks the deflate data alone: the zlib header, checked already, is passed over.
  const std::size_t header = std::min<std::size_t>(headerLeft_, gathered);
  headerLeft_ -= static_cast<unsigned>(header);
  const std::span<const unsigned char> deflate =
      std::span{input_}.subspan(header, gathered - header);
  if (aside_ ? !aside_->feed(deflate) : !check_->feed(deflate)) {
    irregular_ = true;
    return false;
  }
  state_->next_in = input_.data();
  state_->avail_in = static_cast<std::uint32_t>(gathered);
  return gathered > 0;
}

// One call of ISA-L into `out` (at most 4 GiB), after reading on where its input ran out: how many
// bytes came out, or none where the data is irregular or leads nowhere (it ran out, or ISA-L took
// nothing in and gave nothing out).
std::optional<std::size_t> ImageDataInflater::step(std::span<unsigned char> out) {
  if (irregular_) return std::nullopt;
  if (state_->avail_in == 0 && !imageDataOver_ && !refill() && irregular_) return std::nullopt;
  const std::uint32_t inputBefore = state_->avail_in;
  state_->next_out = out.data();
  state_->avail_out = static_cast<std::uint32_t>(out.size());
  if (isal()->inflate(state_.get()) != ISAL_DECOMP_OK) {
    irregular_ = true;
    return std::nullopt;
  }
  const std::size_t produced = out.size() - state_->avail_out;
  if (state_->block_state == ISAL_BLOCK_FINISH) finished_ = true;
  if (produced == 0 && !finished_ && state_->avail_in == inputBefore &&
      (inputBefore > 0 || imageDataOver_)) {
    irregular_ = true;
    return std::nullopt;
  }
  return produced;
}

bool ImageDataInflater::fill(std::span<unsigned char> out) {
  for (std::size_t done = 0; done < out.size();) {
    if (finished_) return false;  // the stream ended short of the rows
    const std::optional<std::size_t> produced =
        step(out.subspan(done, std::min<std::size_t>(out.size() - done, UINT32_MAX)));
    if (!produced) return false;
    done += *produced;
  }
  return true;
}

bool ImageDataInflater::endsSoundly() {
  // The stream's end and Adler-32 may lie beyond the last row's bytes: read them, and find that
  // no byte more comes out.
  std::array<unsigned char, 1> more{};
  while (!finished_) {
    const std::optional<std::size_t> produced = step(more);
    if (!produced || *produced != 0) return false;
  }
  // Nothing after the stream, in what ISA-L holds or in its chunk, nor in an IDAT after it; and
  // the deflate check found its end where ISA-L did.
  if (state_->avail_in != 0 || state_->read_in_length >= 8 || state_->tmp_in_size != 0 ||
      chunkLeft_ != 0) {
    return false;
  }
  while (!imageDataOver_) {
    if (!nextChunk() && !imageDataOver_) return false;
    if (chunkLeft_ != 0) return false;
  }
  return aside_ ? aside_->finished() : check_->finished();
}

void ImageDataInflater::checkAside() {
  if (aside_ || headerLeft_ != 2) return;
  aside_ = DeflateCheckAside::start();
  if (aside_) check_.reset();  // the thread's check takes its place
}

}  // namespace edgewick::png

#else

struct inflate_state {};

namespace edgewick::png {

std::unique_ptr<ImageDataInflater> ImageDataInflater::create(const ByteSource&, std::uint64_t,
                                                             std::uint64_t) {
  return nullptr;
}
ImageDataInflater::~ImageDataInflater() = default;
bool ImageDataInflater::fill(std::span<unsigned char>) { return false; }
bool ImageDataInflater::endsSoundly() { return false; }
void ImageDataInflater::checkAside() {}

}  // namespace edgewick::png

#endif
