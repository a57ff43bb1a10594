#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "carry_policy.h"

namespace edgewick::png {

// Reads a PNG from a file as far as its own structure goes, handing the decoder its bytes as it
// asks for them: the signature, then chunk by chunk up to IEND and not a byte further, so that
// data appended after the image, or a stream that never ends, costs nothing. Reading stops early
// where the bytes cannot be a PNG: a wrong signature, a chunk length over 2^31 - 1, or a chunk
// that cannot be completed, which is left out whole; the decoder then rejects what it got. No
// chunk's declared length is allocated before its bytes have arrived: a regular file's chunk is
// passed on once the file is known to hold it, a pipe's is gathered first. The decoder gets the
// critical chunks, tRNS and any whose name is not valid (so that libpng rejects the file as it
// would have); the chunks the framed copy carries over (see CarryPolicy) are set aside, whole;
// every other ancillary chunk is read past. Until the first chunk turns out to be IHDR nothing
// is dropped; after the image data has begun, each chunk left out is replaced by an empty one
// that libpng skips, so that the file succeeds or fails in libpng as it would have. A regular
// file is read through stdio; anything else with the read system call, exactly as far as the
// chunks go, so that whatever follows IEND on a pipe is left there for the next reader.
class PngReader {
 public:
  explicit PngReader(std::FILE* file);

  // Copies up to out.size() of the decoder's bytes into `out`; 0 once they are all out.
  std::size_t read(std::span<unsigned char> out);

  // Reads whatever the decoder did not ask for, up to where reading stops, so that every chunk
  // to carry over has been met.
  void finish();

  // Whether reading failed: an I/O error, or a directory.
  bool failed() const { return readError_ || std::ferror(file_) != 0; }

  // The whole chunks to carry over, in their order, of those met so far (see
  // CarryPolicy::settle).
  std::vector<unsigned char> carried() const { return CarryPolicy::settle(carried_); }

 private:
  std::size_t readFile(unsigned char* out, std::size_t count);
  bool appendFile(std::vector<unsigned char>& out, std::size_t count);
  bool skipFile(std::size_t count);
  void advance();
  void handOnPlaceholder();

  std::FILE* file_;
  int unbuffered_ = -1;  // the descriptor read directly, for anything but a regular file
  bool readError_ = false;
  std::optional<std::uint64_t> remaining_;  // for a regular file: the bytes still to come
  std::vector<unsigned char> ready_;        // bytes to hand out before anything else
  std::size_t readyAt_ = 0;
  std::size_t passThrough_ = 0;  // bytes of the current chunk to copy straight from the file
  std::vector<unsigned char> carried_;
  CarryPolicy policy_;
  bool started_ = false;
  bool ended_ = false;
  bool firstChunk_ = true;
  bool filtering_ = true;
  ChunkPosition position_;
};

// What a whole read gives: the decoder's bytes and the chunks to carry over.
struct PngInput {
  std::vector<unsigned char> decodable;
  std::vector<unsigned char> carried;
};

// Reads everything a PngReader hands out into memory; empty when reading fails.
std::optional<PngInput> readPng(std::FILE* file);

}  // namespace edgewick::png
