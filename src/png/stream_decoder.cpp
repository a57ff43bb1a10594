#include "stream_decoder.h"

#include <algorithm>
#include <cstdio>
#include <new>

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

extern "C" void readData(png_structp png, png_bytep data, png_size_t length) {
  if (pull(*static_cast<PngReader*>(png_get_io_ptr(png)), data, length) != length) {
    png_error(png, "Read Error: truncated data");
  }
}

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
  png_set_read_fn(png_, &reader_, readData);
  return readInfo() && prepare();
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
  evenRows_.resize(rowBytes_ * ((std::size_t{height_} + 1) / 2));
  rowBuffer_.resize(rowBytes_);
  if (setjmp(error_.jump) != 0) {
    reportCondition(3);
    return false;
  }
  // Every row is handed to libpng in every pass, as png_read_image does; it writes only the
  // pixels of the pass, and none of an odd row before the last pass.
  for (int pass = 0; pass < kPasses - 1; ++pass) {
    for (std::uint32_t y = 0; y < height_; ++y) png_read_row(png_, interlacedRow(y), nullptr);
  }
  return true;
}

unsigned char* StreamDecoder::interlacedRow(std::uint32_t y) {
  return y % 2 == 0 ? evenRows_.data() + std::size_t{y / 2} * rowBytes_ : rowBuffer_.data();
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
    bytes = interlacedRow(nextRow_);
  } else {
    rowBuffer_.resize(rowBytes_);
    bytes = rowBuffer_.data();
  }
  if (!readRowBytes(bytes)) return false;
  ++nextRow_;
  convert(bytes, row);
  return true;
}

bool StreamDecoder::finish() {
  if (nextRow_ != height_) return false;
  evenRows_ = {};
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
