#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "io/spill.h"

namespace edgewick::png {

// Where the bytes of a PNG come from, read forwards only, once or, where the source allows it,
// again from the start.
class ByteSource {
 public:
  // Reads up to out.size() bytes; fewer only at the end or on an error.
  virtual std::size_t read(std::span<unsigned char> out) = 0;
  // Moves past `count` bytes; false when there were not as many.
  virtual bool skip(std::uint64_t count) = 0;
  // How many bytes are left, where that is known (a regular file, memory).
  virtual std::optional<std::uint64_t> remaining() const = 0;
  // Goes back to where reading started; false where it cannot.
  virtual bool rewind() = 0;
  // Whether reading failed (an I/O error, a directory), as opposed to ending.
  virtual bool failed() const = 0;
  // Where the next byte read lies, from where reading started; none where the source cannot be
  // read at an offset (a pipe).
  virtual std::optional<std::uint64_t> position() const = 0;
  // Reads at `offset` from where reading started, leaving the position alone: a second reader
  // of the same bytes. Fewer bytes than asked at the end or on an error.
  virtual std::size_t readAt(std::uint64_t offset, std::span<unsigned char> out) const = 0;

 protected:
  ~ByteSource() = default;
};

// An open file. A regular file is read at an offset of the source's own (stdio's is left where
// it was) and can be skipped through and rewound;
// anything else (a pipe, a device) is read with the read system call, exactly as far as asked,
// so that whatever follows the PNG is left there for the next reader.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* file);
  std::size_t read(std::span<unsigned char> out) override;
  bool skip(std::uint64_t count) override;
  std::optional<std::uint64_t> remaining() const override { return remaining_; }
  bool rewind() override;
  bool failed() const override;
  std::optional<std::uint64_t> position() const override;
  std::size_t readAt(std::uint64_t offset, std::span<unsigned char> out) const override;
  bool regular() const { return unbuffered_ < 0; }

 private:
  static constexpr std::size_t kBufferBytes = std::size_t{64} * 1024;
  static constexpr std::size_t kAfterSkipBytes = 4096;
  std::size_t readBuffered(std::span<unsigned char> out);
  std::size_t fill(std::span<unsigned char> out);

  std::FILE* file_;
  int unbuffered_ = -1;  // the descriptor read directly, for anything but a regular file
  std::vector<unsigned char> buffer_;  // a regular file's bytes read ahead, from bufferAt_ on
  std::size_t bufferAt_ = 0;
  std::uint64_t fileAt_ = 0;  // a regular file's offset past the buffer
  bool skipped_ = false;      // the last move skipped a large chunk past the buffer
  off_t start_ = 0;
  off_t size_ = 0;
  std::optional<std::uint64_t> remaining_;
  bool readError_ = false;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::size_t read(std::span<unsigned char> out) override;
  bool skip(std::uint64_t count) override;
  std::optional<std::uint64_t> remaining() const override { return bytes_.size() - at_; }
  bool rewind() override {
    at_ = 0;
    return true;
  }
  bool failed() const override { return false; }
  std::optional<std::uint64_t> position() const override { return at_; }
  std::size_t readAt(std::uint64_t offset, std::span<unsigned char> out) const override;

 private:
  std::span<const unsigned char> bytes_;
  std::size_t at_ = 0;
};

// What a spill holds, read like a regular file: for a pipe's PNG, kept so that it can be read
// twice.
class SpillSource final : public ByteSource {
 public:
  explicit SpillSource(const io::Spill& spill) : spill_(spill) {}
  std::size_t read(std::span<unsigned char> out) override;
  bool skip(std::uint64_t count) override;
  std::optional<std::uint64_t> remaining() const override { return spill_.size() - at_; }
  bool rewind() override {
    at_ = 0;
    return true;
  }
  bool failed() const override { return readError_; }
  std::optional<std::uint64_t> position() const override { return at_; }
  std::size_t readAt(std::uint64_t offset, std::span<unsigned char> out) const override;

 private:
  const io::Spill& spill_;
  std::uint64_t at_ = 0;
  bool readError_ = false;
};

}  // namespace edgewick::png
