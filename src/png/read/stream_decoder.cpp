#include "png/read/stream_decoder.h"

#include <array>
#include <cstdio>
#include <new>
#include <optional>
#include <utility>

#include "png/chunk.h"
#include "png/read/held_warnings.h"
#include "png/read/image_data_inflater.h"
#include "png/read/inflate_ahead.h"
#include "png/read/libgd_size_rules.h"
#include "png/read/libpng_probe.h"
#include "png/read/row_unfilter.h"

namespace edgewick::png {
namespace {

constexpr int kPasses = 7;  // Adam7

// libgd's reader has libpng report through gd's warning channel and then gives up; the words are
// libgd's own.
extern "C" [[noreturn]] void reportAndJump(png_structp png, png_const_charp message) {
  std::fprintf(stderr, "GD Warning: gd-png: fatal libpng error: %s\n", message);
  std::longjmp(static_cast<std::jmp_buf*>(png_get_error_ptr(png))[0], 1);
}

extern "C" [[noreturn]] void jumpQuietly(png_structp png, png_const_charp) {
  std::longjmp(static_cast<std::jmp_buf*>(png_get_error_ptr(png))[0], 1);
}

extern "C" void ignoreWarning(png_structp, png_const_charp) {}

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
  if (decoder->info_ && decoder->reader_->keptChunkOut()) {
    png_free_data(png, decoder->info_, PNG_FREE_TEXT | PNG_FREE_SPLT, -1);
    decoder->reader_->forgetKeptChunk();
  }
  // A read past a stand-in: libpng is done with it, and what it says is its own again.
  if (decoder->muted_ && !decoder->reader_->standInPending()) decoder->muted_ = false;
  const std::size_t got = pull(*decoder->reader_, data, length);
  // A chunk too long for libpng, for which a short stand-in came: what libpng would say of the
  // chunk itself, where it stands, and nothing of the stand-in.
  if (decoder->reader_->handedOutStandIn()) {
    const OversizedChunk chunk = *decoder->reader_->tooLarge();
    if (!decoder->quiet_) {
      for (const LibpngReport& report : libpngOnOversizedChunk(chunk, decoder->reader_->source())) {
        if (report.fatal) png_error(png, report.text.c_str());
        png_warning(png, report.text.c_str());
      }
    }
    decoder->muted_ = true;
  }
  if (got != length) png_error(png, "Read Error: truncated data");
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
  if (!decoder->muted_) decoder->held_.hold(message);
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

void StreamDecoder::inflateAhead() {
  if (fast_) fast_->start(std::uint64_t{height_} * (rowBytes_ + 1));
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
  ByteSource& source = reader_->source();
  TextVerdicts* texts = reader_->texts();
  if (!source.rewind()) return false;
  reader_ = &replayReader_.emplace(source, PngReader::Mode::kDecode, texts);
  const bool quiet = quiet_;
  quiet_ = true;
  const bool read = readSignature() && createStructs() && readInfo();
  quiet_ = quiet;
  if (!read) return false;
  if (!quiet_) png_set_error_fn(png_, &error_.jump, reportAndJump, nullptr);
  holdReportsIfBeyondLibgd();
  if (!prepare()) return false;
  rowBuffer_.resize(rowBytes_);
  for (std::uint32_t y = 0; y < nextRow_; ++y) {
    if (!readRowBytes(rowBuffer_.data())) return false;
  }
  return true;
}

bool StreamDecoder::readInfo() {
  if (setjmp(error_.jump) != 0) {
    reportCondition(1);
    return false;
  }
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

  if (setjmp(error_.jump) != 0) {
    reportCondition(2);
    return false;
  }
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
  if (setjmp(error_.jump) != 0) {
    reportCondition(3);
    return false;
  }
  png_read_row(png_, row, nullptr);
  return true;
}

bool StreamDecoder::readEarlyPasses() {
  // libgd reads an interlaced image with png_read_image, which warns that interlace handling was
  // not turned on first.
  png_warning(png_, "Interlace handling should be turned on when using png_read_image");
  rowBuffer_.resize(rowBytes_);
  if (setjmp(error_.jump) != 0) {
    reportCondition(3);
    return false;
  }
  // Every row is handed to libpng in every pass, as png_read_image does; it writes only the
  // pixels of the pass, and none of an odd row before the last pass.
  for (int pass = 0; pass < kPasses - 1; ++pass) {
    for (std::uint32_t y = 0; y < height_; ++y) png_read_row(png_, earlyPassRow(y), nullptr);
  }
  return true;
}

// Where libpng is to put row `y` in the pass about to be read: an even row is held from the
// first pass that writes into it, as the data arrives, so that a file declaring a vast image
// costs only what its data fills. Rows the pass leaves alone get the scratch row.
unsigned char* StreamDecoder::earlyPassRow(std::uint32_t y) {
  const std::size_t at = y / 2;
  const bool held = y % 2 == 0 && at < evenRows_.size() && evenRows_[at];
  if (held || (y % 2 == 0 && PNG_ROW_IN_INTERLACE_PASS(y, png_get_current_pass_number(png_)))) {
    return heldRow(y);
  }
  return rowBuffer_.data();
}

unsigned char* StreamDecoder::heldRow(std::uint32_t y) {
  const std::size_t at = y / 2;
  if (at >= evenRows_.size()) evenRows_.resize(at + 1);
  // Left unset, as make_unique_for_overwrite would (libc++ before 15 has no such call): libpng
  // writes every byte.
  if (!evenRows_[at])
    evenRows_[at] = std::unique_ptr<unsigned char[]>(new unsigned char[rowBytes_]);
  return evenRows_[at].get();
}

bool StreamDecoder::readEnd() {
  if (setjmp(error_.jump) != 0) {
    reportCondition(3);
    return false;
  }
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
