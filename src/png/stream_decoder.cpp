#include "stream_decoder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <optional>

namespace edgewick::png {
namespace {

constexpr int kTransparent = 127;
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
// them. Each read lets go of what earlier chunks left: a handler keeps nothing of an earlier
// chunk while it reads its own.
void StreamDecoder::readData(png_structp png, png_bytep data, png_size_t length) {
  auto* decoder = static_cast<StreamDecoder*>(png_get_io_ptr(png));
  if (decoder->info_) png_free_data(png, decoder->info_, PNG_FREE_TEXT | PNG_FREE_SPLT, -1);
  const std::size_t got = pull(decoder->reader_, data, length);
  // What libpng says as it reads the header of a chunk too long for it.
  if (const std::optional<ChunkType> type = decoder->reader_.tooLarge()) {
    std::array<char, 48> message{};
    std::snprintf(message.data(), message.size(), "%.4s: chunk data is too large",
                  reinterpret_cast<const char*>(type->data()));
    png_warning(png, message.data());
  }
  if (got != length) png_error(png, "Read Error: truncated data");
}

namespace {

int packed(unsigned red, unsigned green, unsigned blue, unsigned alpha) {
  return static_cast<int>(alpha << 24 | red << 16 | green << 8 | blue);
}

// libgd's alpha for an 8-bit one: 0 opaque .. 127 transparent.
unsigned alphaOf(unsigned char alpha) { return kTransparent - (alpha >> 1u); }

std::uint16_t sample16(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

}  // namespace

StreamDecoder::StreamDecoder(PngReader& reader, bool quiet) : reader_(reader), quiet_(quiet) {}

void StreamDecoder::reportCondition(int condition) const {
  if (quiet_) return;
  std::fprintf(stderr, "GD Warning: gd-png error: setjmp returns error condition %d\n", condition);
}

void StreamDecoder::report(const char* message) const {
  if (!quiet_) std::fprintf(stderr, "GD Warning: %s\n", message);
}

StreamDecoder::~StreamDecoder() {
  if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
}

bool StreamDecoder::start() {
  // As libgd: a file without the signature is refused without a word.
  std::array<unsigned char, 8> signature{};
  if (pull(reader_, signature.data(), signature.size()) != signature.size() ||
      png_sig_cmp(signature.data(), 0, signature.size()) != 0) {
    return false;
  }
  png_ =
      quiet_
          ? png_create_read_struct(PNG_LIBPNG_VER_STRING, &error_.jump, jumpQuietly, ignoreWarning)
          : png_create_read_struct(PNG_LIBPNG_VER_STRING, &error_.jump, reportAndJump, nullptr);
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
  return readInfo() && (!interlaced_ || fitsLibgdImage()) && prepare() &&
         (!interlaced_ || fitsLibgdImageData());
}

namespace {

// libgd's overflow2(), with its warning: whether a * b exceeds what an int holds.
bool exceedsInt(std::uint64_t a, std::uint64_t b, bool quiet) {
  if (a <= std::uint64_t{INT_MAX} / b) return false;
  if (!quiet) {
    std::fprintf(stderr,
                 "GD Warning: product of memory allocation multiplication would exceed INT_MAX, "
                 "failing operation gracefully\n");
  }
  return true;
}

}  // namespace

// The checks gdImageCreate and gdImageCreateTrueColor make before holding the image: its pixel
// count, and its row pointers and a row of ints (truecolor) or bytes (palette).
bool StreamDecoder::fitsLibgdImage() const {
  const bool trueColour = colourType_ == PNG_COLOR_TYPE_RGB ||
                          colourType_ == PNG_COLOR_TYPE_RGB_ALPHA ||
                          colourType_ == PNG_COLOR_TYPE_GRAY_ALPHA;
  if (exceedsInt(width_, height_, quiet_) || exceedsInt(sizeof(void*), height_, quiet_) ||
      exceedsInt(trueColour ? sizeof(int) : 1, width_, quiet_)) {
    report("gd-png error: cannot allocate gdImage struct");
    return false;
  }
  return true;
}

// libgd's reader then refuses, without a word of its own, image data of more row bytes, at its
// 8-bit samples, than an int counts.
bool StreamDecoder::fitsLibgdImageData() const {
  std::uint64_t channels = 1;
  if (colourType_ == PNG_COLOR_TYPE_RGB) channels = 3;
  if (colourType_ == PNG_COLOR_TYPE_RGB_ALPHA || colourType_ == PNG_COLOR_TYPE_GRAY_ALPHA) {
    channels = 4;
  }
  return !exceedsInt(channels * width_, height_, quiet_);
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
  switch (colourType_) {
    case PNG_COLOR_TYPE_PALETTE:
      kind_ = Kind::kPalette;
      break;
    case PNG_COLOR_TYPE_GRAY:
      kind_ = Kind::kGrey;
      break;
    case PNG_COLOR_TYPE_RGB:
      kind_ = Kind::kRgb;
      break;
    default:  // RGBA, and grey with alpha, which libpng expands to RGBA
      kind_ = Kind::kRgba;
      break;
  }
  if ((kind_ == Kind::kGrey || kind_ == Kind::kRgb) && png_get_valid(png_, info_, PNG_INFO_tRNS)) {
    png_color_16p key = nullptr;
    png_get_tRNS(png_, info_, nullptr, nullptr, &key);
    if (key) {
      hasKey_ = true;
      const auto mask = static_cast<std::uint16_t>((1u << bitDepth_) - 1);
      key_ = kind_ == Kind::kGrey ? std::array<std::uint16_t, 3>{key->gray, 0, 0}
                                  : std::array<std::uint16_t, 3>{key->red, key->green, key->blue};
      for (std::uint16_t& component : key_) component &= mask;
    }
  }
  sixteenBitKey_ = hasKey_ && bitDepth_ == 16;
  buildTable();

  if (setjmp(error_.jump) != 0) {
    reportCondition(2);
    return false;
  }
  if (bitDepth_ == 16 && !sixteenBitKey_) {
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

void StreamDecoder::buildTable() {
  if (kind_ == Kind::kPalette) {
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png_, info_, &palette, &entries);
    png_bytep alpha = nullptr;
    int alphas = 0;
    if (png_get_valid(png_, info_, PNG_INFO_tRNS)) {
      png_get_tRNS(png_, info_, &alpha, &alphas, nullptr);
    }
    // Indices beyond the palette are opaque black, as in libgd's zeroed palette.
    for (int i = 0; i < 256; ++i) {
      const png_color colour = i < entries && palette ? palette[i] : png_color{0, 0, 0};
      const unsigned a = i < alphas && alpha ? alphaOf(alpha[i]) : 0;
      table_[static_cast<std::size_t>(i)] = packed(colour.red, colour.green, colour.blue, a);
    }
  } else if (kind_ == Kind::kGrey) {
    // libgd makes a palette of grey levels: a sample scaled to 0..255 below 8 bits.
    const unsigned levels = bitDepth_ < 8 ? 1u << bitDepth_ : 256;
    for (unsigned i = 0; i < 256; ++i) {
      const unsigned level = bitDepth_ < 8 ? (255 * std::min(i, levels - 1)) / (levels - 1) : i;
      table_[i] = packed(level, level, level, 0);
    }
  }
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
  if (!evenRows_[at]) evenRows_[at] = std::make_unique_for_overwrite<unsigned char[]>(rowBytes_);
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
    rowBuffer_.resize(rowBytes_);
    bytes = rowBuffer_.data();
  }
  if (!readRowBytes(bytes)) return false;
  convert(bytes, row);
  // An even row given out is not needed again.
  if (interlaced_ && nextRow_ % 2 == 0) evenRows_[nextRow_ / 2].reset();
  ++nextRow_;
  return true;
}

bool StreamDecoder::finish() {
  if (nextRow_ != height_) return false;
  evenRows_.clear();
  return readEnd();
}

void StreamDecoder::convert(const unsigned char* in, std::span<int> out) const {
  switch (kind_) {
    case Kind::kPalette:
      for (int& pixel : out) pixel = table_[*in++];
      return;
    case Kind::kGrey:
      if (sixteenBitKey_) {
        for (int& pixel : out) {
          const std::uint16_t sample = sample16(in);
          pixel = table_[in[0]];
          if (sample == key_[0]) pixel |= kTransparent << 24;
          in += 2;
        }
        return;
      }
      for (int& pixel : out) {
        pixel = table_[*in];
        if (hasKey_ && *in == key_[0]) pixel |= kTransparent << 24;
        ++in;
      }
      return;
    case Kind::kRgb:
      if (sixteenBitKey_) {
        for (int& pixel : out) {
          pixel = packed(in[0], in[2], in[4], 0);
          if (sample16(in) == key_[0] && sample16(in + 2) == key_[1] &&
              sample16(in + 4) == key_[2]) {
            pixel |= kTransparent << 24;
          }
          in += 6;
        }
        return;
      }
      for (int& pixel : out) {
        pixel = packed(in[0], in[1], in[2], 0);
        if (hasKey_ && in[0] == key_[0] && in[1] == key_[1] && in[2] == key_[2]) {
          pixel |= kTransparent << 24;
        }
        in += 3;
      }
      return;
    case Kind::kRgba:
      for (int& pixel : out) {
        pixel = packed(in[0], in[1], in[2], alphaOf(in[3]));
        in += 4;
      }
      return;
  }
}

}  // namespace edgewick::png
