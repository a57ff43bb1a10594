#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "io/spill.h"
#include "png/byte_sink.h"
#include "png/chunk.h"

namespace edgewick::png {

// The whole chunks a framed copy carries over, in their order. Their bytes are kept in a spill,
// so that a file of many text chunks costs memory only up to a budget, with an index of where
// each stands; dropping or rewriting one changes the index alone.
class CarriedChunks {
 public:
  static constexpr std::size_t kMemoryBudget = std::size_t{16} << 20;

  CarriedChunks();
  // Each whole chunk in `chunks`, a run of them as chunksIn() takes them apart.
  static CarriedChunks of(std::span<const unsigned char> chunks);

  // Appends a whole chunk (length, type, data and CRC); false when it could not be kept.
  bool add(std::span<const unsigned char> whole);

  // Whether a chunk could not be kept: the set is then incomplete.
  bool failed() const { return spill_.failed(); }

  std::size_t count() const { return entries_.size(); }
  const ChunkType& type(std::size_t index) const { return entries_[index].type; }
  // A chunk's data as it now stands; empty when it cannot be read back.
  std::optional<std::vector<unsigned char>> data(std::size_t index) const;

  void drop(std::size_t index) { entries_[index].dropped = true; }
  bool dropped(std::size_t index) const { return entries_[index].dropped; }
  // The chunk keeps its type and place, with this data instead.
  void replaceData(std::size_t index, std::span<const unsigned char> data);
  // Another chunk takes its place.
  void replace(std::size_t index, const ChunkType& type, std::span<const unsigned char> data);

  // Writes every chunk not dropped, in order.
  bool writeTo(ByteSink& sink) const;
  // The same, in memory: for tests and fuzzers.
  std::vector<unsigned char> bytes() const;

 private:
  struct Entry {
    ChunkType type;
    std::uint64_t offset = 0;  // of the whole chunk in the spill
    std::uint64_t length = 0;  // of the whole chunk
    bool dropped = false;
    std::optional<std::vector<unsigned char>> replacement;  // the whole chunk anew
  };

  io::Spill spill_;
  std::vector<Entry> entries_;
};

}  // namespace edgewick::png
