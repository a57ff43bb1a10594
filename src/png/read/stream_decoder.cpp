#include "png/read/stream_decoder.h"

#include <array>
#include <cstdio>
#include <new>
#include <optional>
#include <utility>

#include "png/callback_guard.h"
#include "png/chunk.h"
#include "png/read/held_warnings.h"
#include "png/read/inflate_ahead.h"
#include "png/read/libgd_reports.h"
#include "png/read/libgd_size_rules.h"
#include "png/read/libpng_probe.h"

namespace edgewick::png {
namespace {

std::size_t pull(PngReader& reader, unsigned char* data, std::size_t length) noexcept {
  try {
    return reader.read({data, length});
  } catch (...) {  // out of memory: a short read, as libgd's reader would see it
    return 0;
  }
}

}  // namespace

// libpng sees every chunk libgd's reader would, so that it says what it would say of them; but
// the text and suggested palettes it keeps would grow with the file, and nothing here reads
// them. The read after such a chunk lets go of what it left: a handler keeps nothing of an
// earlier chunk while it reads its own.
void StreamDecoder::readData(png_structp png, png_bytep data, png_size_t length) {
  auto* decoder = static_cast<StreamDecoder*>(png_get_io_ptr(png));
  std::size_t got = 0;
  if (!withoutExceptions(decoder->error_.outOfMemory,
                         [&] { got = decoder->supply(png, data, length); })) {
    std::longjmp(decoder->error_.jump, 1);
  }
  // What libpng would say of a chunk too long for it, where it stands.
  for (const LibpngReport& report : decoder->oversizedReports_) {
    if (report.fatal) png_error(png, report.text.c_str());
    png_warning(png, report.text.c_str());
  }
  decoder->oversizedReports_.clear();
  // Nothing more of the stand-in is said once what libpng says of the chunk is out.
  if (std::exchange(decoder->muteAfterReports_, false)) decoder->muted_ = true;
  if (got != length) png_error(png, "Read Error: truncated data");
}

std::size_t StreamDecoder::supply(png_structp png, png_bytep data, png_size_t length) {
  if (info_ && reader_->keptChunkOut()) {
    png_free_data(png, info_, PNG_FREE_TEXT | PNG_FREE_SPLT, -1);
    reader_->forgetKeptChunk();
  }
  // A read past a stand-in: libpng is done with it, and what it says is its own again.
  if (muted_ && !reader_->standInPending()) muted_ = false;
  const std::size_t got = pull(*reader_, data, length);
  // Set as each chunk's header goes out, before libpng reads a byte of its CRC.
  if (const bool checked = reader_->crcCheckedOut(); checked != crcChecked_) {
    png_set_crc_action(png, PNG_CRC_NO_CHANGE, checked ? PNG_CRC_QUIET_USE : PNG_CRC_DEFAULT);
    crcChecked_ = checked;
  }
  // A chunk too long for libpng, for which a short stand-in came: what libpng would say of the
  // chunk itself, where it stands, and nothing of the stand-in.
  if (reader_->handedOutStandIn()) {
    const OversizedChunk chunk = *reader_->tooLarge();
    if (!quiet_) {
      oversizedReports_ = libpngOnOversizedChunk(chunk, reader_->source());
    }
    muteAfterReports_ = true;
  }
  return got;
}

// As libpng's own warning handler prints, but for what it says of a stand-in. libpng may warn
// while it makes its struct, before the decoder is known to it.
void StreamDecoder::printWarning(png_structp png, png_const_charp message) {
  const auto* decoder = static_cast<const StreamDecoder*>(png_get_io_ptr(png));
  if (decoder != nullptr && decoder->muted_) return;
  std::fprintf(stderr, "libpng warning: %s\n", message);
}

StreamDecoder::StreamDecoder(PngReader& reader, bool quiet,
                             std::optional<std::uint64_t> ownImageDataFrom)
    : reader_(&reader), quiet_(quiet), ownImageDataFrom_(ownImageDataFrom) {}

void StreamDecoder::reportCondition(int condition) {
  if (quiet_) return;
  if (beyondLibgd_) {
    // libgd would have refused the image before reading its data: that is what it says.
    held_.clear();
    if (fitsLibgdImage(colourType_, width_, height_, false)) {
      fitsLibgdImageData(colourType_, width_, height_, false);
    }
    quiet_ = true;
    return;
  }
  std::fprintf(stderr, "GD Warning: gd-png error: setjmp returns error condition %d\n", condition);
}

// An image libgd could not hold, not interlaced, is framed all the same when its data is sound;
// when it is not, what libgd would have said is its refusal, before any of the data. So from
// here on nothing libpng says is printed until the data has proved sound.
void StreamDecoder::holdReportsIfBeyondLibgd() {
  beyondLibgd_ = !quiet_ && !interlaced_ &&
                 !(fitsLibgdImage(colourType_, width_, height_, true) &&
                   fitsLibgdImageData(colourType_, width_, height_, true));
  if (beyondLibgd_) png_set_error_fn(png_, &error_.jump, jumpQuietly, holdWarning);
}

void StreamDecoder::holdWarning(png_structp png, png_const_charp message) {
  auto* decoder = static_cast<StreamDecoder*>(png_get_io_ptr(png));
  if (decoder->muted_) return;
  if (!withoutExceptions(decoder->error_.outOfMemory, [&] { decoder->held_.hold(message); })) {
    std::longjmp(decoder->error_.jump, 1);
  }
}

bool StreamDecoder::failedAt(int condition) {
  if (error_.outOfMemory) throw std::bad_alloc();
  reportCondition(condition);
  return false;
}

void StreamDecoder::report(const char* message) const {
  if (!quiet_) std::fprintf(stderr, "GD Warning: %s\n", message);
}

StreamDecoder::~StreamDecoder() {
  if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
}

bool StreamDecoder::start() {
  // As libgd: a file without the signature is refused without a word.
  if (!readSignature() || !createStructs()) return false;
  if (ownImageDataFrom_) {
    reader_->setImageDataTaker([this](std::uint64_t headerAt) { return takeImageData(headerAt); });
  }
  if (!readInfo()) return false;
  holdReportsIfBeyondLibgd();
  if (!((!interlaced_ || fitsLibgdImage(colourType_, width_, height_, quiet_)) && prepare() &&
        (!interlaced_ || fitsLibgdImageData(colourType_, width_, height_, quiet_)))) {
    return false;
  }
  if (fast_) {
    filtered_.assign(rowBytes_ + 1, 0);
    above_.assign(rowBytes_ + 1, 0);  // the first row's is all zeros
  }
  return true;
}

bool StreamDecoder::readSignature() {
  std::array<unsigned char, 8> signature{};
  return pull(*reader_, signature.data(), signature.size()) == signature.size() &&
         png_sig_cmp(signature.data(), 0, signature.size()) == 0;
}

bool StreamDecoder::createStructs() {
  png_ = quiet_ ? png_create_read_struct(PNG_LIBPNG_VER_STRING, &error_.jump, jumpQuietly,
                                         ignoreWarning)
                : png_create_read_struct(PNG_LIBPNG_VER_STRING, &error_.jump, reportAndJump,
                                         printWarning);
  if (!png_) {
    report("gd-png error: cannot allocate libpng main struct");
    return false;
  }
  info_ = png_create_info_struct(png_);
  if (!info_) {
    report("gd-png error: cannot allocate libpng info struct");
    return false;
  }
  png_set_sig_bytes(png_, 8);
  png_set_read_fn(png_, this, readData);
  return true;
}

bool StreamDecoder::readInfo() {
  if (setjmp(error_.jump) != 0) return failedAt(1);
  png_read_info(png_, info_);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int interlace = 0;
  png_get_IHDR(png_, info_, &width, &height, &bitDepth_, &colourType_, &interlace, nullptr,
               nullptr);
  width_ = width;
  height_ = height;
  interlaced_ = interlace == PNG_INTERLACE_ADAM7;
  return true;
}

bool StreamDecoder::prepare() {
  conversion_ = PixelConversion(png_, info_, colourType_, bitDepth_);

  if (setjmp(error_.jump) != 0) return failedAt(2);
  if (bitDepth_ == 16 && !conversion_.keepsSixteenBits()) {
    png_set_strip_16(png_);
  } else if (bitDepth_ < 8) {
    png_set_packing(png_);
  }
  if (colourType_ == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png_);
  // Turned on before the update, where libgd's png_read_image turns it on after it with a
  // warning; libpng's row state comes out the same, and readRow() gives the warning.
  if (interlaced_) png_set_interlace_handling(png_);
  png_read_update_info(png_, info_);
  rowBytes_ = png_get_rowbytes(png_, info_);
  return true;
}

bool StreamDecoder::readRowBytes(unsigned char* row) {
  if (setjmp(error_.jump) != 0) return failedAt(3);
  png_read_row(png_, row, nullptr);
  return true;
}

bool StreamDecoder::readEnd() {
  if (setjmp(error_.jump) != 0) return failedAt(3);
  png_read_end(png_, nullptr);
  return true;
}

bool StreamDecoder::readRow(std::span<int> row) {
  if (nextRow_ >= height_) return false;
  unsigned char* bytes = nullptr;
  if (interlaced_) {
    // The last pass is read as the rows are asked for: it completes the even rows, held since
    // the earlier passes, and gives each odd row whole.
    if (nextRow_ == 0 && !readEarlyPasses()) return false;
    bytes = nextRow_ % 2 == 0 ? heldRow(nextRow_) : rowBuffer_.data();
  } else {
    if (fast_) {
      if (readFastRow()) {
        conversion_.convert(above_.data() + 1, row);
        ++nextRow_;
        return true;
      }
      if (!restart()) return false;
    }
    rowBuffer_.resize(rowBytes_);
    bytes = rowBuffer_.data();
  }
  if (!readRowBytes(bytes)) return false;
  conversion_.convert(bytes, row);
  // An even row given out is not needed again.
  if (interlaced_ && nextRow_ % 2 == 0) evenRows_[nextRow_ / 2].reset();
  ++nextRow_;
  return true;
}

bool StreamDecoder::finish() {
  if (nextRow_ != height_) return false;
  evenRows_.clear();
  if (fast_ && !fast_->endsSoundly() && !restart()) return false;
  ownImageData_ = fast_ != nullptr;
  fast_.reset();
  if (!readEnd()) return false;
  // The data was sound: what libpng said of it stands.
  held_.passOn();
  return true;
}

}  // namespace edgewick::png
