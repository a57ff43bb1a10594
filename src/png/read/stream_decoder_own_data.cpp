// The decoder's own way through the image data of 8-bit RGB and RGBA, and its way back to
// libpng's when the data proves irregular.
#include <new>
#include <utility>

#include "png/chunk.h"
#include "png/read/image_data_inflater.h"
#include "png/read/inflate_ahead.h"
#include "png/read/libgd_reports.h"
#include "png/read/libpng_probe.h"
#include "png/read/row_unfilter.h"
#include "png/read/stream_decoder.h"

namespace edgewick::png {

// Asked by the reader at the first IDAT, with all libpng says of the chunks before it said. For
// 8-bit RGB and RGBA, not interlaced, libpng's rows are the unfiltered bytes as they stand:
// there the image data is inflated with ISA-L and unfiltered here, in well under half libpng's
// time, and libpng is handed an empty stream in its place, to read what follows the image data
// and say what it says of that. Should the data prove irregular, libpng reads the image again
// from its start (see restart).
bool StreamDecoder::takeImageData(std::uint64_t headerAt) {
  // The plain getters: png_get_IHDR would check the header again, and say so. A width of zero
  // is no IHDR yet, which libpng is about to find.
  const png_uint_32 width = png_get_image_width(png_, info_);
  const png_uint_32 height = png_get_image_height(png_, info_);
  const int colour = png_get_color_type(png_, info_);
  if (width == 0 || png_get_bit_depth(png_, info_) != 8 ||
      png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE ||
      (colour != PNG_COLOR_TYPE_RGB && colour != PNG_COLOR_TYPE_RGB_ALPHA)) {
    return false;
  }
  pixelBytes_ = colour == PNG_COLOR_TYPE_RGB ? 3 : 4;
  if (std::uint64_t{width} * pixelBytes_ * height < *ownImageDataFrom_) return false;
  try {
    std::unique_ptr<ImageDataInflater> inflater =
        ImageDataInflater::create(reader_->source(), headerAt + kChunkHeaderSize,
                                  libpngImageDataChunkLimit(width, height, pixelBytes_));
    if (inflater) fast_ = std::make_unique<InflateAhead>(std::move(inflater));
  } catch (const std::bad_alloc&) {  // libpng's path takes less
    fast_.reset();
  }
  return fast_ != nullptr;
}

void StreamDecoder::inflateAhead(unsigned cpus) {
  if (fast_) fast_->start(std::uint64_t{height_} * (rowBytes_ + 1), cpus >= 4);
}

// The row, unfiltered, becomes the row above the next one: above_ after this, past its filter
// type byte.
bool StreamDecoder::readFastRow() {
  if (!fast_->fill(filtered_) ||
      !unfilterRow(filtered_[0], std::span{filtered_}.subspan(1), above_.data() + 1, pixelBytes_)) {
    return false;
  }
  std::swap(filtered_, above_);
  return true;
}

// The image data was irregular: it is libpng's to judge, from the start of the file. A new
// reader and a new libpng read it as libgd's would have, quietly up to the image data (what
// libpng had to say of those chunks is said), then with every word; the rows given out already,
// which were sound and are the same, are read again and dropped, so that where libpng fails,
// what it says and every row after are its own.
bool StreamDecoder::restart() {
  fast_.reset();
  filtered_ = {};
  above_ = {};
  png_destroy_read_struct(&png_, &info_, nullptr);
  held_.clear();
  oversizedReports_.clear();
  muteAfterReports_ = false;
  ByteSource& source = reader_->source();
  TextVerdicts* texts = reader_->texts();
  if (!source.rewind()) return false;
  reader_ = &replayReader_.emplace(source, PngReader::Mode::kDecode, texts);
  const bool quiet = quiet_;
  quiet_ = true;
  const bool read = readSignature() && createStructs() && readInfo();
  quiet_ = quiet;
  if (!read) return false;
  if (!quiet_) png_set_error_fn(png_, &error_.jump, reportAndJump, printWarning);
  holdReportsIfBeyondLibgd();
  if (!prepare()) return false;
  rowBuffer_.resize(rowBytes_);
  for (std::uint32_t y = 0; y < nextRow_; ++y) {
    if (!readRowBytes(rowBuffer_.data())) return false;
  }
  return true;
}

}  // namespace edgewick::png
