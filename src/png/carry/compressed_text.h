#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "png/chunk.h"

namespace edgewick::png {

// What a compressed text chunk (zTXt, or iTXt with its compression flag set) comes to, learnt by
// inflating it once, its output thrown away as it comes:
enum class TextVerdict {
  kSound,          // it inflates whole and well within libpng's limit: libpng says nothing of it
  kLibpngJudges,   // broken, near or past libpng's limit, or of a shape libpng must judge itself
  kPastTheBudget,  // not inflated: the run has inflated all it will
};

// The verdicts of one run, each chunk's asked for by its place among the file's chunks, and
// inflated the first time only. Inflating more than kBudget bytes of text in one run is what only
// a hostile file asks for: past it, chunks are not inflated (and so not carried).
class TextVerdicts {
 public:
  static constexpr std::uint64_t kBudget = std::uint64_t{64} << 20;

  // `decompressionLimit` is libpng's limit on a chunk's inflated size (png_get_chunk_malloc_max).
  explicit TextVerdicts(std::uint64_t decompressionLimit);
  ~TextVerdicts();
  TextVerdicts(const TextVerdicts&) = delete;
  TextVerdicts& operator=(const TextVerdicts&) = delete;

  // The verdict on the whole chunk (length, type, data and CRC) at place `index`.
  TextVerdict verdict(std::size_t index, std::span<const unsigned char> whole);

  std::uint64_t inflated() const { return inflated_; }

 private:
  TextVerdict judge(const ChunkType& type, std::span<const unsigned char> data);

  std::uint64_t limit_;
  std::uint64_t inflated_ = 0;
  // Only chunks libpng would read are asked for (see PngReader), so this holds no more than its
  // chunk cache.
  std::unordered_map<std::size_t, TextVerdict> known_;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

// Whether chunks of this type may be compressed text.
bool mayBeCompressedText(const ChunkType& type);

// Where the compressed stream of a zTXt or a compressed iTXt starts in its data; nothing for any
// other chunk, or one whose fields before the stream are not whole.
std::optional<std::size_t> compressedTextStart(const ChunkType& type,
                                               std::span<const unsigned char> data);

// The chunk's data with its stream replaced by the stream of an empty text: what libpng reads,
// in place of a sound chunk, without a word, judging the fields before it as it would have. It
// stands in only where it is shorter than the chunk, so that libpng's length checks find both
// alike.
std::vector<unsigned char> soundTextStandIn(std::span<const unsigned char> data,
                                            std::size_t streamStart);

}  // namespace edgewick::png
