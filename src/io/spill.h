#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace edgewick::io {

// Bytes that memory should not have to hold whatever their number: a pipe's PNG, an image
// waiting for its input to prove good, a file's old bytes kept for undoing a write, many text
// chunks. Up to a limit they stay in memory; past it they move to an unnamed temporary file,
// which no name reaches and which goes with the process however it ends: O_TMPFILE, or where
// that is refused a file made and unlinked at once, in $TMPDIR, else in /tmp, else in the
// output's own directory. A place that has no room is left for the next, with everything spilled
// so far; each is tried once in a run. Where a place had no room, and none after it will do, the
// spill fails. Where no file can be made in any place at all (a read-only root without a tmpfs
// /tmp), memory is the last place: it holds the bytes up to what the machine, the memory cgroup
// and the address-space limit leave for it (io::memoryForSpills), and the spill fails past that.
class Spill {
 public:
  static constexpr std::size_t kMemoryLimit = std::size_t{4} << 20;

  explicit Spill(std::size_t memoryLimit = kMemoryLimit);
  // The first `size` bytes of the open file `descriptor`, which the spill owns from then on.
  static Spill ofFile(int descriptor, std::uint64_t size);
  ~Spill();
  Spill(Spill&& other) noexcept;
  Spill& operator=(Spill&& other) noexcept;
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // False when the bytes could not be kept (memory or the file failed); the spill is then
  // incomplete and stays so.
  bool append(std::span<const unsigned char> bytes);

  std::uint64_t size() const { return size_; }
  bool failed() const { return failed_; }

  // The output's directory, held open for the run, as the last place to spill to.
  static void alsoIn(int directory);
  // Removes the names of spill files that could not be unlinked at once; false while any is
  // left. A run may only succeed once this is true.
  static bool removeLeftNames();

  // Appends `length` bytes of the file `fd` from `offset`, or as many as it has there; false if
  // they cannot be read or kept.
  bool appendFrom(int fd, std::uint64_t offset, std::uint64_t length);

  // Writes every byte to `fd` from `offset` on; false on any failure.
  bool writeAt(int fd, std::uint64_t offset) const;

  // Copies out.size() bytes from `offset`; false if they are not all there or cannot be read.
  bool read(std::uint64_t offset, std::span<unsigned char> out) const;

  // Hands every byte to `take`, in order, a piece of at most 1 MiB at a time; false as soon as a
  // read or `take` fails.
  bool forEachPiece(const std::function<bool(std::span<const unsigned char>)>& take) const;

 private:
  bool moveToNextPlace();
  void appendToMemory(std::span<const unsigned char> bytes);

  std::size_t memoryLimit_;
  // In memory, the bytes are kept in pieces of at most 1 MiB, each set aside whole, within the
  // bound: growing never copies them, nor holds them twice.
  std::vector<std::vector<unsigned char>> memory_;
  int file_ = -1;
  std::size_t place_ = ~std::size_t{0};  // where file_ is
  std::uint64_t size_ = 0;
  bool failed_ = false;
};

}  // namespace edgewick::io
