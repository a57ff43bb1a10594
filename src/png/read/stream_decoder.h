#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "png/read/held_warnings.h"
#include "png/read/inflate_ahead.h"
#include "png/read/libpng_probe.h"
#include "png/read/pixel_conversion.h"
#include "png/read/png_reader.h"

namespace edgewick::png {

// Decodes a PNG row by row with libpng, the way libgd's reader decodes it, and gives each pixel
// as the colour and 7-bit alpha libgd's reader would give it, packed as a libgd truecolor value
// (alpha in bits 24-30, 0 opaque .. 127 transparent; red, green, blue in bits 16-23, 8-15, 0-7).
// One rule differs, by design: a colour key (tRNS on a grey or RGB image) is masked to the bit
// depth and compared with the samples at full depth, as PNG says, where libgd compares 16-bit
// samples by their high bytes and leaves an out-of-range key unmasked. Where libgd would reject
// the file, decoding fails, and standard error carries what libgd and libpng would print. Rows are
// read one at a time, except that an interlaced image's passes before the last are read at the
// first row asked for: their pixels lie in the even rows, which are held from the first pass that
// reaches each until the last pass has given it out, half the image at most. An interlaced image
// is therefore held to libgd's own size limits, with its messages; any other is decoded up to
// libpng's.
class StreamDecoder {
 public:
  // A smaller image decodes in less time than setting up to read its image data costs.
  static constexpr std::uint64_t kOwnImageDataFrom = 256 * 1024;

  // A quiet decoder prints nothing, for a pass whose failures a later one reports. The image
  // data of images with at least `ownImageDataFrom` bytes of rows may be read without libpng
  // (see takeImageData); with none, libpng reads all of it.
  explicit StreamDecoder(PngReader& reader, bool quiet = false,
                         std::optional<std::uint64_t> ownImageDataFrom = kOwnImageDataFrom);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Reads the signature and the chunks up to the image data. False where libgd's reader would
  // give up there.
  bool start();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Fills `row` (width() values) with the next row; false on failure.
  bool readRow(std::span<int> row);

  // Reads what follows the last row, to IEND, as libgd does; false where it would fail.
  bool finish();

  // Lets the image data read here (see takeImageData) be inflated on a thread of its own, ahead
  // of the rows, where there is a CPU for it: before the first row. With `cpus` of 4 or more the
  // deflate check gets a thread of its own as well.
  void inflateAhead(unsigned cpus = 2);

  // Whether the image data was read here rather than by libpng (see takeImageData), once
  // finish() has succeeded.
  bool readOwnImageData() const { return ownImageData_; }

 private:
  static void readData(png_structp png, png_bytep data, png_size_t length);

  static void holdWarning(png_structp png, png_const_charp message);
  static void printWarning(png_structp png, png_const_charp message);
  void holdReportsIfBeyondLibgd();
  void reportCondition(int condition);
  bool failedAt(int condition);
  std::size_t supply(png_structp png, png_bytep data, png_size_t length);
  void report(const char* message) const;
  bool readInfo();
  bool prepare();
  bool readRowBytes(unsigned char* row);
  bool readEarlyPasses();
  unsigned char* earlyPassRow(std::uint32_t y);
  unsigned char* heldRow(std::uint32_t y);
  bool readEnd();
  bool readSignature();
  bool createStructs();
  bool takeImageData(std::uint64_t headerAt);
  bool readFastRow();
  bool restart();

  // libpng's error handler jumps here; the first member, so that the handler finds it. A
  // callback that runs out of memory jumps here too, saying nothing, and the read's own frame
  // throws it on (see callback_guard.h and failedAt).
  struct ErrorJump {
    std::jmp_buf jump;
    bool outOfMemory = false;
  } error_{};
  std::vector<LibpngReport> oversizedReports_;  // said by readData, past every callback's work
  bool muteAfterReports_ = false;
  PngReader* reader_;
  std::optional<PngReader> replayReader_;  // see restart
  bool quiet_;
  std::optional<std::uint64_t> ownImageDataFrom_;
  bool beyondLibgd_ = false;  // not interlaced, and more than libgd could hold
  HeldWarnings held_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int bitDepth_ = 0;
  int colourType_ = 0;
  bool interlaced_ = false;
  PixelConversion conversion_;
  std::size_t rowBytes_ = 0;
  std::vector<unsigned char> rowBuffer_;
  // Interlaced images only: row 2i, from the first pass that writes into it.
  std::vector<std::unique_ptr<unsigned char[]>> evenRows_;
  std::uint32_t nextRow_ = 0;
  // The common case's image data, inflated and unfiltered here (see takeImageData).
  std::unique_ptr<InflateAhead> fast_;
  std::vector<unsigned char> filtered_;  // a row with its filter type byte
  std::vector<unsigned char> above_;     // the row above, unfiltered, after its type byte
  std::size_t pixelBytes_ = 0;
  bool ownImageData_ = false;
  bool muted_ = false;       // while libpng reads a stand-in
  bool crcChecked_ = false;  // libpng is told to skip the CRC of the chunk it reads
};

}  // namespace edgewick::png
