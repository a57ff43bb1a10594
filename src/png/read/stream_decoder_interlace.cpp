// Interlaced images: libpng's first six passes touch only even rows, each held from the first
// pass that reaches it until it is read out.
#include <memory>

#include "png/read/stream_decoder.h"

namespace edgewick::png {
namespace {

constexpr int kPasses = 7;  // Adam7

}  // namespace

bool StreamDecoder::readEarlyPasses() {
  // libgd reads an interlaced image with png_read_image, which warns that interlace handling was
  // not turned on first.
  png_warning(png_, "Interlace handling should be turned on when using png_read_image");
  rowBuffer_.resize(rowBytes_);
  if (setjmp(error_.jump) != 0) return failedAt(3);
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

}  // namespace edgewick::png
