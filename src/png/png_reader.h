#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "byte_source.h"
#include "carry_policy.h"
#include "spill.h"

namespace edgewick::png {

// libpng's default limit on any chunk but IDAT; a longer one makes it reject the file.
inline constexpr std::uint32_t kLibpngChunkLimit = 8000000;
// How many text and sPLT chunks libpng stores: its chunk cache counts down from 1,000 and is
// full when it reaches 1, each such chunk taking a place whatever its length or CRC.
inline constexpr std::uint32_t kLibpngCachedChunks = 998;

// Walks a PNG's chunks from a byte source as far as its own structure goes: the signature, then
// chunk by chunk up to IEND and not a byte further, so that data appended after the image, or a
// stream that never ends, costs nothing. The walk stops early where the bytes cannot be a PNG: a
// wrong signature, a chunk length over 2^31 - 1 or one that cannot be completed. No chunk's
// declared length is allocated before its bytes have arrived.
class PngReader {
 public:
  enum class Mode {
    // Hands out every byte as it stands, up to where the walk stops.
    kVerbatim,
    // Hands out what the decoder is to see: the file as it is, but for the chunks that cost work
    // and say nothing about the pixels (tEXt, zTXt, iTXt, iCCP), which are read past unless
    // their CRC is wrong (libpng then warns and discards them unread), and any ancillary chunk
    // longer than libpng allows, which it would warn about and then allocate whole. Where such a
    // chunk cannot be whole, the stream ends before it. After the image data has begun, each
    // chunk left out is replaced by an empty one that libpng skips, so that IDATs split by
    // another chunk stay split. Until the first chunk turns out to be IHDR nothing is left out.
    kDecode,
    // Hands out nothing; sets aside the chunks the framed copy carries over (see CarryPolicy)
    // and reads past everything else.
    kScan,
  };

  PngReader(ByteSource& source, Mode mode);

  // Copies up to out.size() of the bytes handed out into `out`; 0 once they are all out.
  std::size_t read(std::span<unsigned char> out);

  // Walks to where reading stops, handing nothing more out.
  void finish();

  bool failed() const { return source_.failed(); }

  // The whole chunks to carry over, in their order (see CarryPolicy::settle); kScan only, once
  // the walk is over.
  CarriedChunks takeCarried();

 private:
  bool append(std::vector<unsigned char>& out, std::size_t count);
  void advance();
  void handOnPlaceholder();

  ByteSource& source_;
  Mode mode_;
  std::vector<unsigned char> ready_;  // bytes to hand out before anything else
  std::size_t readyAt_ = 0;
  std::size_t passThrough_ = 0;  // bytes of the current chunk to copy straight from the source
  CarriedChunks carried_;
  CarryPolicy policy_;
  std::uint32_t cachedChunks_ = 0;  // as libpng counts them against its chunk cache
  ChunkPosition position_;
  bool started_ = false;
  bool ended_ = false;
  bool firstChunk_ = true;
  bool filtering_ = true;
};

// Appends the PNG at the source's current position to `into`, verbatim: as much of it as the
// walk reads (see PngReader). For a source that cannot be read twice, a pipe. False when the
// bytes could not all be kept.
bool readWhole(ByteSource& source, Spill& into);

}  // namespace edgewick::png
