#include "png/carry/compressed_text.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "deflate/walker.h"

namespace edgewick::png {
namespace {

constexpr ChunkType kCompressedText = chunkType("zTXt");
constexpr ChunkType kInternationalText = chunkType("iTXt");
// libpng's inflated size is judged against its limit less the chunk's fields and a terminating
// NUL; a chunk this close to the limit is left for libpng to judge, whatever its release counts.
constexpr std::uint64_t kNearTheLimit = 1024;
constexpr std::size_t kScratch = std::size_t{64} << 10;  // inflated at a time, then thrown away
// zlib's stream of an empty text, with an empty stored block before the last so that no stand-in
// is ever shorter than the shortest compressed text libpng takes (a keyword, its NUL, the method
// and 11 bytes of stream, since libpng 1.6.48).
constexpr std::array<unsigned char, 13> kEmptyStream = {0x78, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                                                        0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

// The end of a NUL-terminated field starting at `at`, or nothing.
std::optional<std::size_t> fieldEnd(std::span<const unsigned char> data, std::size_t at) {
  const auto nul = std::find(data.begin() + static_cast<std::ptrdiff_t>(std::min(at, data.size())),
                             data.end(), 0);
  if (nul == data.end()) return std::nullopt;
  return static_cast<std::size_t>(nul - data.begin());
}

}  // namespace

// A zlib inflate stream for the run, reset for each chunk and ended once.
struct TextVerdicts::Inflater {
  z_stream z{};
  bool started = false;
  std::vector<unsigned char> scratch;
  Inflater() : scratch(kScratch) { started = inflateInit(&z) == Z_OK; }
  ~Inflater() {
    if (started) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

bool mayBeCompressedText(const ChunkType& type) {
  return type == kCompressedText || type == kInternationalText;
}

std::optional<std::size_t> compressedTextStart(const ChunkType& type,
                                               std::span<const unsigned char> data) {
  const std::optional<std::size_t> keyword = fieldEnd(data, 0);
  if (!keyword) return std::nullopt;
  if (type == kCompressedText) {
    // The compression method, then the stream.
    return *keyword + 2 <= data.size() ? std::optional{*keyword + 2} : std::nullopt;
  }
  if (type != kInternationalText || *keyword + 3 > data.size()) return std::nullopt;
  if (data[*keyword + 1] != 1) return std::nullopt;  // not compressed
  const std::optional<std::size_t> language = fieldEnd(data, *keyword + 3);
  if (!language) return std::nullopt;
  const std::optional<std::size_t> translated = fieldEnd(data, *language + 1);
  if (!translated) return std::nullopt;
  return *translated + 1;
}

std::vector<unsigned char> soundTextStandIn(std::span<const unsigned char> data,
                                            std::size_t streamStart) {
  std::vector<unsigned char> standIn(data.begin(),
                                     data.begin() + static_cast<std::ptrdiff_t>(streamStart));
  standIn.insert(standIn.end(), kEmptyStream.begin(), kEmptyStream.end());
  return standIn;
}

TextVerdicts::TextVerdicts(std::uint64_t decompressionLimit) : limit_(decompressionLimit) {}

TextVerdicts::~TextVerdicts() = default;

TextVerdict TextVerdicts::verdict(std::size_t index, std::span<const unsigned char> whole) {
  if (const auto found = known_.find(index); found != known_.end()) return found->second;
  TextVerdict verdict = TextVerdict::kLibpngJudges;
  // A chunk whose CRC is wrong is thrown away by libpng before it is inflated.
  if (hasRightCrc(whole)) {
    ChunkType type;
    std::copy_n(whole.begin() + 4, 4, type.begin());
    verdict =
        judge(type, whole.subspan(kChunkHeaderSize, whole.size() - kChunkHeaderSize - kCrcSize));
  }
  known_.emplace(index, verdict);
  return verdict;
}

TextVerdict TextVerdicts::judge(const ChunkType& type, std::span<const unsigned char> data) {
  const std::optional<std::size_t> start = compressedTextStart(type, data);
  if (!start) return TextVerdict::kLibpngJudges;
  if (inflated_ >= kBudget) return TextVerdict::kPastTheBudget;
  const std::uint64_t fields = *start + 1;
  const std::uint64_t allowed =
      limit_ > fields + kNearTheLimit ? limit_ - fields - kNearTheLimit : 0;

  // zlib takes distances up to 32 KiB back whatever the header says; libpng, inflating in small
  // pieces, refuses those beyond the window the header declares. The check holds the stream to
  // that window and to zlib's rules.
  const std::span<const unsigned char> compressed = data.subspan(*start);
  if (compressed.size() < 2) return TextVerdict::kLibpngJudges;
  const std::optional<std::uint32_t> window = deflate::zlibWindow(compressed[0], compressed[1]);
  if (!window) return TextVerdict::kLibpngJudges;
  deflate::Walker check(*window);
  if (!check.feed(compressed.subspan(2)) || !check.finished()) return TextVerdict::kLibpngJudges;

  if (!inflater_) inflater_ = std::make_unique<Inflater>();
  if (!inflater_->started || inflateReset(&inflater_->z) != Z_OK) return TextVerdict::kLibpngJudges;
  z_stream& z = inflater_->z;
  std::vector<unsigned char>& scratch = inflater_->scratch;
  z.next_in = const_cast<unsigned char*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  std::uint64_t total = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    status = inflate(&z, Z_NO_FLUSH);
    total += scratch.size() - z.avail_out;
    if (inflated_ + total > kBudget) {
      inflated_ = kBudget;
      return TextVerdict::kPastTheBudget;
    }
    if (total > allowed) {
      // libpng inflates it again, as far: that counts as well.
      inflated_ += 2 * total;
      return TextVerdict::kLibpngJudges;
    }
  }
  // Sound: the stream ends, and nothing follows it in the chunk. Anything else libpng inflates
  // again, as far, to say what it says of it.
  const bool sound = status == Z_STREAM_END && z.avail_in == 0;
  inflated_ += sound ? total : 2 * total;
  return sound ? TextVerdict::kSound : TextVerdict::kLibpngJudges;
}

}  // namespace edgewick::png
