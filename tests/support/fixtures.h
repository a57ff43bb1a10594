#pragma once

#include <gd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/whole_image.h"

namespace edgewick::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Truecolor image whose every pixel differs in each channel, so a swapped axis, channel or alpha
// shows: red follows x, green follows y, blue and alpha mix both.
ImagePtr makeTrueColor(int width, int height);

// Palette image using `colours` entries with varied colours and alpha, entry 1 fully transparent
// and made the image's transparent index.
ImagePtr makePalette(int width, int height, int colours = 7);

// Writes `image` as libgd writes a PNG with alpha saving on.
void writePngFile(gdImagePtr image, const std::string& path);

// A PNG written directly with libpng, for the colour types and depths libgd does not write.
struct RawPng {
  int width = 0;
  int height = 0;
  int colourType = 0;  // PNG_COLOR_TYPE_*
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<std::vector<std::uint16_t>> rows;         // one sample per channel, packed per pixel
  std::optional<std::vector<std::uint16_t>> colourKey;  // tRNS: grey or red, green, blue
  std::vector<std::uint8_t> paletteAlpha;               // tRNS for palette images
  int paletteSize = 0;                                  // palette of grey-ish distinct colours
};
void writeRawPng(const RawPng& png, const std::string& path);

std::vector<unsigned char> readBytes(const std::string& path);
// The names in `dir`, sorted: what a run left behind, temporaries included.
std::vector<std::string> filesIn(const std::filesystem::path& dir);
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// libgd's own decode of the file; empty if it does not decode.
ImagePtr loadPng(const std::string& path);

// The painting rule written the slow, literal way: every pixel visited through libgd's per-pixel
// calls, classified by the band test, composed and stored with gdImageSetPixel.
ImagePtr referenceFrame(gdImagePtr source, const FrameSettings& settings);

// Empty when both images have the same size and every pixel the same red, green, blue and alpha;
// otherwise a description of the first difference.
std::string firstDifference(gdImagePtr expected, gdImagePtr actual);

// IHDR fields of a PNG file.
struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = 0;
};
std::optional<PngHeader> readPngHeader(const std::string& path);

// A PNG as a list of chunks, for building and taking apart files at the byte level.
struct Chunk {
  std::string type;
  std::vector<unsigned char> data;
  bool operator==(const Chunk&) const = default;
};
// The complete chunks after the signature, up to the end or the first chunk cut short.
std::vector<Chunk> chunksOf(const std::vector<unsigned char>& png);
// `raw` as one zlib stream at level 9, as compress2 makes it.
std::vector<unsigned char> deflated(const std::vector<unsigned char>& raw);
// A raw deflate stream as zlib inflates it, at most `size` bytes of it: nothing where zlib does
// not reach the final block's end or finds bytes after it.
std::optional<std::vector<unsigned char>> rawInflated(std::span<const unsigned char> stream,
                                                      std::size_t size);

// The signature followed by `chunks`, each with its length and CRC.
std::vector<unsigned char> assemblePng(const std::vector<Chunk>& chunks);

}  // namespace edgewick::test

namespace edgewick::test {

// libpng's reading of a PNG held in memory, with nothing transformed.
struct Decoded {
  bool ok = false;  // false when libpng rejected the file
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int colourType = 0;
  std::vector<unsigned char> pixels;  // the rows, one after another
  std::vector<std::string> warnings;  // what libpng warned about on the way
};
Decoded decodeWithLibpng(const std::vector<unsigned char>& png);

// What libgd's own writer makes of `image`, with alpha saving on.
std::vector<unsigned char> libgdPng(gdImagePtr image);

// The image data: every IDAT chunk's data, concatenated.
std::vector<unsigned char> imageData(const std::vector<unsigned char>& png);

// A truecolor image of random pixel values, every alpha included.
ImagePtr makeNoise(int width, int height, unsigned seed = 7);

}  // namespace edgewick::test
