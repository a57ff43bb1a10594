#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "io/spill.h"
#include "png/carry/carry_policy.h"
#include "png/carry/compressed_text.h"
#include "png/read/byte_source.h"
#include "png/read/libpng_probe.h"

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
    // Hands out every byte as it stands, up to where the walk stops: a pipe's copy.
    kVerbatim,
    // Hands out what libpng is to read, which is what libgd's reader would have it read, so
    // that it says what it would say: the file as it is, but for an ancillary chunk too long for
    // libpng whose handler would allocate all of it before reading a byte (text, sPLT, eXIf,
    // pCAL, sCAL). A small well-formed chunk of the same type stands in for it, which libpng
    // reads without a word and counts against its chunk cache as it would have counted the
    // original, and tooLarge() gives the original when it is handed out, for the words libpng
    // would have said of it (see libpngOnOversizedChunk). Where such a chunk cannot be whole, only
    // the stand-in's header
    // goes out, and the stream ends there.
    kDecode,
    // Hands out nothing; sets aside the chunks the framed copy carries over (see CarryPolicy)
    // and reads past everything else.
    kScan,
  };

  // With `texts`, compressed text chunks are inflated once for the run (see TextVerdicts): one
  // libpng need not inflate reaches it as a stand-in it reads without a word, and the scan
  // carries only those that are sound.
  PngReader(ByteSource& source, Mode mode, TextVerdicts* texts = nullptr);

  // Copies up to out.size() of the bytes handed out into `out`; 0 once they are all out.
  std::size_t read(std::span<unsigned char> out);

  // Walks to where reading stops, handing nothing more out.
  void finish();

  bool failed() const { return source_.failed(); }

  // kDecode: asked, with where the first IDAT chunk's header lies in the source, before that
  // chunk is handed out, where the source can be read at an offset. Where it says yes, the image
  // data is set aside for a reader of its own: the IDAT chunks in a row from there are walked
  // past, and one IDAT holding an empty zlib stream is handed out in their place, so that libpng
  // goes on to what follows the image data as it would after reading it.
  void setImageDataTaker(std::function<bool(std::uint64_t)> take) {
    takeImageData_ = std::move(take);
  }

  ByteSource& source() { return source_; }
  TextVerdicts* texts() const { return texts_; }

  // The chunk a stand-in handed out since the last call stands in for (see kDecode); once each.
  std::optional<OversizedChunk> tooLarge() { return std::exchange(tooLarge_, std::nullopt); }
  bool handedOutStandIn() const { return tooLarge_.has_value(); }
  // Whether a chunk libpng keeps (text, sPLT) has been handed out whole since the last
  // forgetKeptChunk(): libpng holds what it made of it.
  bool keptChunkOut() const { return keptOut_ && readyAt_ >= ready_.size() && passThrough_ == 0; }
  void forgetKeptChunk() { keptOut_ = false; }
  // Whether bytes of a stand-in are still to be handed out.
  bool standInPending() const { return standIn_ && readyAt_ < ready_.size(); }
  // kDecode: whether the chunk being handed out is an ancillary one whose CRC, over the very
  // bytes handed out, has been found right. libpng checks every CRC in several calls a chunk,
  // which on a file of many small chunks is most of its work; told it may skip this one, it
  // reads it as it would have, since it would have found the CRC right as well.
  bool crcCheckedOut() const { return crcChecked_; }

  // The whole chunks to carry over, in their order (see CarryPolicy::settle); kScan only, once
  // the walk is over.
  CarriedChunks takeCarried();

 private:
  bool append(std::vector<unsigned char>& out, std::size_t count);
  bool handTextOut(const std::array<unsigned char, kChunkHeaderSize>& header, std::size_t index);
  void setImageDataAside(std::uint32_t length);
  void advance();

  ByteSource& source_;
  Mode mode_;
  std::vector<unsigned char> ready_;  // bytes to hand out before anything else
  std::size_t readyAt_ = 0;
  std::size_t passThrough_ = 0;  // bytes of the current chunk to copy straight from the source
  CarriedChunks carried_;
  CarryPolicy policy_;
  std::uint32_t cachedChunks_ = 0;  // as libpng counts them against its chunk cache
  std::optional<OversizedChunk> tooLarge_;
  bool standIn_ = false;  // ready_ holds a stand-in
  bool keptOut_ = false;  // the chunk handed out is one libpng keeps
  bool crcChecked_ = false;
  TextVerdicts* texts_;
  std::size_t chunkIndex_ = 0;  // of the chunk being walked, counting from IHDR
  ChunkPosition position_;
  bool started_ = false;
  bool ended_ = false;
  bool firstChunk_ = true;
  bool filtering_ = true;
  std::function<bool(std::uint64_t)> takeImageData_;
  bool imageDataSeen_ = false;
  // Bytes of a chunk header read ahead, as far as the source had them, to be walked next.
  std::optional<std::vector<unsigned char>> nextHeader_;
};

// Appends the PNG at the source's current position to `into`, verbatim: as much of it as the
// walk reads (see PngReader). For a source that cannot be read twice, a pipe. False when the
// bytes could not all be kept.
bool readWhole(ByteSource& source, io::Spill& into);

}  // namespace edgewick::png
