/*
 * Keeps whole PNG chunks in order, their bytes one after another in a Spill and an entry for each
 * with its type, offset and length. A replacement is held in memory beside its entry, and the
 * spilled original stays where it is, so other entries' offsets hold. writeTo() joins both kinds
 * again, leaving out the dropped ones.
 */
#include "png/carry/carried_chunks.h"

#include <algorithm>

namespace edgewick::png {
namespace {

class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<unsigned char>& out) : out_(out) {}
  bool write(std::span<const unsigned char> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }

 private:
  std::vector<unsigned char>& out_;
};

}  // namespace

CarriedChunks::CarriedChunks() : spill_(kMemoryBudget) {}

CarriedChunks CarriedChunks::of(std::span<const unsigned char> chunks) {
  CarriedChunks carried;
  for (const ChunkView& chunk : chunksIn(chunks)) carried.add(chunk.whole);
  return carried;
}

bool CarriedChunks::add(std::span<const unsigned char> whole) {
  Entry entry;
  std::copy_n(whole.begin() + 4, 4, entry.type.begin());
  // Taken before the append, which moves size() on. `whole` needs at least 8 bytes: a 4-byte
  // length, then the type copied above.
  entry.offset = spill_.size();
  entry.length = whole.size();
  if (!spill_.append(whole)) return false;
  entries_.push_back(std::move(entry));
  return true;
}

std::optional<std::vector<unsigned char>> CarriedChunks::data(std::size_t index) const {
  const Entry& entry = entries_[index];
  if (entry.replacement) {
    return std::vector<unsigned char>(entry.replacement->begin() + kChunkHeaderSize,
                                      entry.replacement->end() - kCrcSize);
  }
  // A spilled chunk of 20 bytes has 8 of data, after 8 of length and type and before 4 of CRC.
  std::vector<unsigned char> out(
      static_cast<std::size_t>(entry.length - kChunkHeaderSize - kCrcSize));
  if (!spill_.read(entry.offset + kChunkHeaderSize, out)) return std::nullopt;
  return out;
}

void CarriedChunks::replaceData(std::size_t index, std::span<const unsigned char> data) {
  replace(index, entries_[index].type, data);
}

void CarriedChunks::replace(std::size_t index, const ChunkType& type,
                            std::span<const unsigned char> data) {
  Entry& entry = entries_[index];
  entry.type = type;
  // Destroys an earlier replacement, so `data` must not point into it; the copy that data()
  // returns can be passed.
  entry.replacement.emplace();
  appendChunk(*entry.replacement, type, data);
}

bool CarriedChunks::writeTo(ByteSink& sink) const {
  std::vector<unsigned char> piece;
  for (const Entry& entry : entries_) {
    if (entry.dropped) continue;
    if (entry.replacement) {
      if (!sink.write(*entry.replacement)) return false;
      continue;
    }
    // A piece at a time, so that a long chunk held in the file is not read into memory whole.
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
    for (std::uint64_t at = 0; at < entry.length; at += kPiece) {
      // Sized to what is left, since read() fills its whole span or fails: a chunk of 1 MiB and 5
      // bytes goes out as 1 MiB, then 5 bytes.
      piece.resize(static_cast<std::size_t>(std::min(kPiece, entry.length - at)));
      if (!spill_.read(entry.offset + at, piece) || !sink.write(piece)) return false;
    }
  }
  return true;
}

std::vector<unsigned char> CarriedChunks::bytes() const {
  std::vector<unsigned char> out;
  VectorSink sink(out);
  writeTo(sink);
  return out;
}

}  // namespace edgewick::png
