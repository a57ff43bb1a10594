#include "png/carry/carry_check.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "png/callback_guard.h"
#include "png/carry/compressed_text.h"
#include "png/carry/libpng_read_structs.h"

namespace edgewick::png {
namespace {

constexpr std::string_view kBrokenSrgb = "known incorrect sRGB profile";

// The PNG that the carried chunks are read in: its pieces, in order, each chunk of the set one.
struct TrialPng {
  TrialPng(const CarriedChunks& set, std::span<const unsigned char> header,
           std::span<const unsigned char> ending)
      : carried(set), head(header.begin(), header.end()), tail(ending.begin(), ending.end()) {
    for (std::size_t i = 0; i < set.count(); ++i) {
      if (!set.dropped(i)) chunks.push_back(i);
    }
  }

  const CarriedChunks& carried;
  std::vector<std::size_t> chunks;   // indices into the carried set, not dropped ones
  std::vector<unsigned char> head;   // signature and IHDR
  std::vector<unsigned char> tail;   // IDAT and IEND
  std::size_t piece = 0;             // 0: head; 1..chunks.size(): a chunk; then the tail
  std::size_t at = 0;                // within the piece
  std::vector<unsigned char> chunk;  // the current chunk's bytes
  png_infop info = nullptr;

  // Findings, each chunk of the set blamed at most once.
  std::jmp_buf jump{};
  std::vector<std::size_t> blamed;
  bool brokenSrgb = false;
  bool outOfMemory = false;  // in a callback, which then jumped back
  std::optional<std::size_t> brokenSrgbAt;

  // The chunk of the set whose bytes libpng read last, if any.
  std::optional<std::size_t> current() const {
    if (piece == 0 || piece > chunks.size()) return std::nullopt;
    return chunks[piece - 1];
  }

  // A message that begins with a chunk's name is about the latest chunk of that name.
  void blame(const char* message) {
    std::optional<std::size_t> culprit = current();
    if (std::strlen(message) > 5 && message[4] == ':') {
      const ChunkType named = chunkType(std::string_view(message, 4));
      const std::size_t last = std::min(piece, chunks.size() + 1);
      for (std::size_t i = last; i-- > 1;) {
        if (carried.type(chunks[i - 1]) == named) {
          culprit = chunks[i - 1];
          break;
        }
      }
    }
    if (!culprit) return;
    if (std::string_view(message).find(kBrokenSrgb) != std::string_view::npos) {
      brokenSrgb = true;
      brokenSrgbAt = culprit;
      return;
    }
    if (std::find(blamed.begin(), blamed.end(), *culprit) == blamed.end()) {
      blamed.push_back(*culprit);
    }
  }

  std::size_t read(unsigned char* out, std::size_t length) {
    std::size_t given = 0;
    while (given < length) {
      const std::span<const unsigned char> bytes = pieceBytes();
      if (bytes.empty() && piece > chunks.size() + 1) break;
      const std::size_t count = std::min(length - given, bytes.size() - at);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, out + given);
      given += count;
      at += count;
      if (at == bytes.size()) nextPiece();
    }
    return given;
  }

  std::span<const unsigned char> pieceBytes() const {
    if (piece == 0) return head;
    if (piece <= chunks.size()) return chunk;
    if (piece == chunks.size() + 1) return tail;
    return {};
  }

  void nextPiece() {
    ++piece;
    at = 0;
    chunk.clear();
    if (piece >= 1 && piece <= chunks.size()) {
      const ChunkType& type = carried.type(chunks[piece - 1]);
      const std::optional<std::vector<unsigned char>> data = carried.data(chunks[piece - 1]);
      if (!data) return;
      // Compressed text is carried only once it has inflated soundly: libpng judges the rest of
      // it on a stand-in, and need not inflate it again.
      const std::optional<std::size_t> start =
          mayBeCompressedText(type) ? compressedTextStart(type, *data) : std::nullopt;
      appendChunk(chunk, type, start ? soundTextStandIn(*data, *start) : *data);
    }
  }
};

extern "C" [[noreturn]] void rejected(png_structp png, png_const_charp message) {
  auto* trial = static_cast<TrialPng*>(png_get_error_ptr(png));
  withoutExceptions(trial->outOfMemory, [&] { trial->blame(message); });
  std::longjmp(trial->jump, 1);
}

extern "C" void warned(png_structp png, png_const_charp message) {
  auto* trial = static_cast<TrialPng*>(png_get_error_ptr(png));
  if (!withoutExceptions(trial->outOfMemory, [&] { trial->blame(message); })) {
    std::longjmp(trial->jump, 1);
  }
}

extern "C" void supply(png_structp png, png_bytep data, png_size_t length) {
  auto* trial = static_cast<TrialPng*>(png_get_io_ptr(png));
  // What libpng keeps of the text it read would grow with the set; nothing here reads it.
  if (trial->info) png_free_data(png, trial->info, PNG_FREE_TEXT | PNG_FREE_SPLT, -1);
  std::size_t given = 0;
  if (!withoutExceptions(trial->outOfMemory, [&] { given = trial->read(data, length); })) {
    std::longjmp(trial->jump, 1);
  }
  if (given != length) png_error(png, "Read Error: truncated data");
}

// Reads the trial PNG through; what libpng said is in `trial`, and the rendering intent of an
// sRGB it took a broken profile for in `intent`.
void readThrough(TrialPng& trial, int& intent) {
  LibpngReadStructs structs;
  structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &trial, rejected, warned);
  if (!structs.png) return;
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) return;
  trial.info = structs.info;
  png_set_read_fn(structs.png, &trial, supply);
  if (setjmp(trial.jump) != 0) {
    if (trial.outOfMemory) throw std::bad_alloc();
    return;
  }
  png_read_info(structs.png, structs.info);
  png_read_update_info(structs.png, structs.info);
  std::array<png_byte, 4> row{};
  png_read_row(structs.png, row.data(), nullptr);
  png_read_end(structs.png, nullptr);
  if (trial.brokenSrgb) png_get_sRGB(structs.png, structs.info, &intent);
}

std::vector<unsigned char> headOf() {
  std::vector<unsigned char> head(kSignature.begin(), kSignature.end());
  const std::array<unsigned char, 13> header = {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0};
  appendChunk(head, chunkType("IHDR"), header);
  return head;
}

std::vector<unsigned char> tailOf() {
  // One row: filter type 0 and one transparent black pixel, stored.
  const std::array<unsigned char, 16> data = {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0,
                                              0,    0,    0,    0,    0x00, 0x05, 0x00, 0x01};
  std::vector<unsigned char> tail;
  appendChunk(tail, chunkType("IDAT"), data);
  appendChunk(tail, chunkType("IEND"), {});
  return tail;
}

}  // namespace

void keepWhatLibpngAccepts(CarriedChunks& carried) {
  const std::vector<unsigned char> head = headOf();
  const std::vector<unsigned char> tail = tailOf();
  // Each round leaves out at least one chunk, or ends.
  for (std::size_t round = 0; round <= carried.count(); ++round) {
    TrialPng trial(carried, head, tail);
    if (trial.chunks.empty()) return;
    int intent = -1;
    readThrough(trial, intent);
    if (trial.brokenSrgb && trial.brokenSrgbAt) {
      if (intent >= 0 && intent <= 3) {
        const std::array<unsigned char, 1> srgb = {static_cast<unsigned char>(intent)};
        carried.replace(*trial.brokenSrgbAt, chunkType("sRGB"), srgb);
      } else {
        carried.drop(*trial.brokenSrgbAt);
      }
    }
    for (const std::size_t culprit : trial.blamed) carried.drop(culprit);
    if (trial.blamed.empty() && !trial.brokenSrgb) return;
  }
}

}  // namespace edgewick::png
