/*
 * Builds images from fixed formulas, writes them as PNG through libgd, libpng or chunk by chunk,
 * and reads the results back for comparison. Data goes from samples or a gd image to a file or
 * byte vector, and returns as a gd image, as libpng's raw rows or as a list of chunks. The chunk
 * functions share one layout: chunksOf splits a PNG, assemblePng joins the pieces with fresh
 * lengths and CRCs, and imageData and readPngHeader build on the split. referenceFrame computes an
 * expected picture pixel by pixel, and firstDifference puts the first mismatch into words. Apart
 * from the temporary directory, which lasts as long as its object, no state is kept between calls.
 */
#include "fixtures.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "io/file_handle.h"

namespace edgewick::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "edgewick-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer it is given, so pattern holds the real name only
  // after this call, and path_ must be set from it afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Other users (tests that drop privileges) must be able to reach files inside.
  std::filesystem::permissions(
      path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                 std::filesystem::perms::others_exec);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload taking an error_code reports a failed removal there instead of throwing, which
  // would end the program if it left a destructor.
  std::filesystem::remove_all(path_, ignored);
}

// Each channel follows its own formula, so swapped channels or axes show up in a comparison. Pixel
// (1,0), for instance, gets red 20, green 5, blue 7 and alpha 3.
ImagePtr makeTrueColor(int width, int height) {
  ImagePtr image{gdImageCreateTrueColor(width, height)};
  // With blending on, gd would mix each pixel with the background; off, it stores the colour and
  // its alpha as given.
  gdImageAlphaBlending(image.get(), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int red = (x * 17 + 3) % 256;
      const int green = (y * 29 + 5) % 256;
      const int blue = (x * 7 + y * 13) % 256;
      // gd's alpha has seven bits, from 0 for opaque to 127 for transparent, hence the modulus of
      // 128.
      const int alpha = (x * 3 + y * 5) % 128;
      gdImageSetPixel(image.get(), x, y, gdTrueColorAlpha(red, green, blue, alpha));
    }
  }
  return image;
}

// Needs colours between 1 and 256: the pixel formula divides by it, and a gd palette holds no more
// than 256 entries. Pixels are written as indices, which relies on a new image handing out entries
// in order from 0.
ImagePtr makePalette(int width, int height, int colours) {
  ImagePtr image{gdImageCreate(width, height)};
  for (int i = 0; i < colours; ++i) {
    // Entry 1 alone is fully transparent, and it is also made the image's transparent colour
    // below. The others stay under 100, so entry 5 gets 115 % 100 = 15, and partial alpha is
    // covered as well.
    const int alpha = i == 1 ? gdAlphaTransparent : (i * 23) % 100;
    gdImageColorAllocateAlpha(image.get(), (i * 41 + 10) % 256, (i * 67 + 20) % 256,
                              (i * 97 + 30) % 256, alpha);
  }
  gdImageColorTransparent(image.get(), 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) gdImageSetPixel(image.get(), x, y, (x + 2 * y) % colours);
  }
  return image;
}

void writePngFile(gdImagePtr image, const std::string& path) {
  io::FilePtr file{std::fopen(path.c_str(), "wb")};
  if (!file) throw std::runtime_error("cannot write " + path);
  // Without this flag gd leaves the alpha channel out of a truecolor PNG. It is set on the
  // caller's image and stays set after the call.
  gdImageSaveAlpha(image, 1);
  gdImagePng(image, file.get());
}

namespace {

// Packs one row of samples, one per channel, as PNG stores them: 16-bit samples high byte first,
// and samples under 8 bits filling each byte from its top bits down. Small samples are not masked,
// so each must fit its depth or it would spill into its neighbour's bits.
std::vector<png_byte> packRow(const std::vector<std::uint16_t>& samples, int bitDepth) {
  std::vector<png_byte> packed;
  if (bitDepth == 16) {
    for (std::uint16_t sample : samples) {
      packed.push_back(static_cast<png_byte>(sample >> 8));
      packed.push_back(static_cast<png_byte>(sample & 0xFF));
    }
  } else if (bitDepth == 8) {
    for (std::uint16_t sample : samples) packed.push_back(static_cast<png_byte>(sample));
  } else {
    const std::size_t perByte = 8 / static_cast<std::size_t>(bitDepth);
    // Rounds up to whole bytes: five 2-bit samples, at four per byte, take (5 + 3) / 4 = 2 bytes.
    // Unused low bits of the last byte stay zero.
    packed.assign((samples.size() + perByte - 1) / perByte, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // At depth 4 the first sample shifts by 8 - 4 * 1 = 4 and the second by 0, so samples 0xA
      // and 0x3 make the byte 0xA3.
      const auto shift = static_cast<unsigned>(8 - bitDepth * static_cast<int>(i % perByte + 1));
      packed[i / perByte] = static_cast<png_byte>(packed[i / perByte] | (samples[i] << shift));
    }
  }
  return packed;
}

}  // namespace

// png.rows must hold a row for each line of the height, each with width times the channel count of
// samples, because libpng reads that much through the row pointers. Rows are given whole even for
// an interlaced image; libpng picks the pixels of each Adam7 pass itself.
void writeRawPng(const RawPng& png, const std::string& path) {
  io::FilePtr file{std::fopen(path.c_str(), "wb")};
  if (!file) throw std::runtime_error("cannot write " + path);
  // Without a jump buffer libpng aborts on error, which is what a broken fixture deserves.
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(writer);
  png_init_io(writer, file.get());
  png_set_IHDR(writer, info, static_cast<png_uint_32>(png.width),
               static_cast<png_uint_32>(png.height), png.bitDepth, png.colourType,
               png.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  for (int i = 0; i < png.paletteSize; ++i) {
    // The remainder is taken before the subtraction, so blue stays within 0 to 255: entry 5 gives
    // 255 - 265 % 256 = 246.
    palette.push_back({static_cast<png_byte>(i * 37 % 256), static_cast<png_byte>(i * 91 % 256),
                       static_cast<png_byte>(255 - i * 53 % 256)});
  }
  if (!palette.empty()) png_set_PLTE(writer, info, palette.data(), png.paletteSize);
  // The alpha list may be shorter than the palette; in a PNG the entries past its end count as
  // opaque.
  if (!png.paletteAlpha.empty()) {
    png_set_tRNS(writer, info, png.paletteAlpha.data(), static_cast<int>(png.paletteAlpha.size()),
                 nullptr);
  }
  if (png.colourKey) {
    png_color_16 key{};
    const std::vector<std::uint16_t>& k = *png.colourKey;
    // One value is a grey key; any other count is read as red, green and blue, so at least three
    // values must be there.
    if (k.size() == 1) {
      key.gray = k[0];
    } else {
      key.red = k[0];
      key.green = k[1];
      key.blue = k[2];
    }
    png_set_tRNS(writer, info, nullptr, 0, &key);
  }
  std::vector<std::vector<png_byte>> packed;
  for (const auto& row : png.rows) packed.push_back(packRow(row, png.bitDepth));
  // libpng keeps these pointers rather than copying the rows, so packed and rowPointers must both
  // stay unchanged until png_write_png has returned.
  std::vector<png_bytep> rowPointers;
  for (auto& row : packed) rowPointers.push_back(row.data());
  png_set_rows(writer, info, rowPointers.data());
  png_write_png(writer, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&writer, &info);
}

// A file that cannot be opened gives an empty vector, which readPngHeader then turns into nullopt.
std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  // Directory iteration has no set order; sorting lets a caller compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Returns null both when the file cannot be opened and when gd cannot decode it.
ImagePtr loadPng(const std::string& path) {
  io::FilePtr file{std::fopen(path.c_str(), "rb")};
  if (!file) return nullptr;
  return ImagePtr{gdImageCreateFromPng(file.get())};
}

// Works out the framed picture one pixel at a time: the settings' colour on the border, the
// source's colour inside. The result is truecolor even when the source has a palette.
ImagePtr referenceFrame(gdImagePtr source, const FrameSettings& settings) {
  const int sx = gdImageSX(source);
  const int sy = gdImageSY(source);
  ImagePtr destination{gdImageCreateTrueColor(sx, sy)};
  gdImageAlphaBlending(destination.get(), 0);
  // Held in 64 bits so that sx - w - 1 cannot overflow for a width near the limits of int.
  const std::int64_t w = settings.width;
  const int colourKey = gdImageGetTransparent(source);
  for (int y = 0; y < sy; ++y) {
    for (int x = 0; x < sx; ++x) {
      // The border is w + 1 pixels thick on each side: with w = 1 and sx = 6 only x = 2 and x = 3
      // are interior. A width too large for the image leaves no interior, and -1 leaves no border.
      const bool interior = x > w && y > w && x < sx - w - 1 && y < sy - w - 1;
      std::uint32_t red = static_cast<std::uint32_t>(settings.red);
      std::uint32_t green = static_cast<std::uint32_t>(settings.green);
      std::uint32_t blue = static_cast<std::uint32_t>(settings.blue);
      std::uint32_t alpha = static_cast<std::uint32_t>(settings.alpha);
      if (interior) {
        const int c = gdImageGetPixel(source, x, y);
        red = static_cast<std::uint32_t>(gdImageRed(source, c));
        green = static_cast<std::uint32_t>(gdImageGreen(source, c));
        blue = static_cast<std::uint32_t>(gdImageBlue(source, c));
        // A pixel of the source's transparent colour keeps its red, green and blue but becomes
        // fully transparent, whatever alpha its entry holds.
        alpha = static_cast<std::uint32_t>(
            colourKey != -1 && c == colourKey ? gdAlphaTransparent : gdImageAlpha(source, c));
      }
      // Adding, not or-ing, lets a channel beyond its range carry into the next one: red 256 adds
      // 1 to the alpha. The arithmetic is unsigned, so negative settings wrap in a defined way.
      const std::uint32_t value = (alpha << 24) + (red << 16) + (green << 8) + blue;
      gdImageSetPixel(destination.get(), x, y, static_cast<int>(value));
    }
  }
  return destination;
}

// Returns an empty string when the images match. Sizes are compared first, so the pixel loops
// never look outside either image.
std::string firstDifference(gdImagePtr expected, gdImagePtr actual) {
  std::ostringstream out;
  if (gdImageSX(expected) != gdImageSX(actual) || gdImageSY(expected) != gdImageSY(actual)) {
    out << "size " << gdImageSX(actual) << "x" << gdImageSY(actual) << ", expected "
        << gdImageSX(expected) << "x" << gdImageSY(expected);
    return out.str();
  }
  for (int y = 0; y < gdImageSY(expected); ++y) {
    for (int x = 0; x < gdImageSX(expected); ++x) {
      const int e = gdImageGetPixel(expected, x, y);
      const int a = gdImageGetPixel(actual, x, y);
      // Two truecolor images must hold the very same values, out-of-range bits included.
      if (gdImageTrueColor(expected) && gdImageTrueColor(actual) && e != a) {
        out << "pixel (" << x << "," << y << ") is " << a << ", expected " << e;
        return out.str();
      }
      // Reached with differing values only if at least one image has a palette. Colours are then
      // compared by channel, so the same colour under another index counts as equal.
      const int want[] = {gdImageRed(expected, e), gdImageGreen(expected, e),
                          gdImageBlue(expected, e), gdImageAlpha(expected, e)};
      const int got[] = {gdImageRed(actual, a), gdImageGreen(actual, a), gdImageBlue(actual, a),
                         gdImageAlpha(actual, a)};
      if (!std::equal(std::begin(want), std::end(want), std::begin(got))) {
        out << "pixel (" << x << "," << y << ") is rgba(" << got[0] << "," << got[1] << ","
            << got[2] << "," << got[3] << "), expected rgba(" << want[0] << "," << want[1] << ","
            << want[2] << "," << want[3] << ")";
        return out.str();
      }
    }
  }
  return {};
}

namespace {
constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t bigEndian32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

void appendBigEndian(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}
}  // namespace

// Steps over the first eight bytes without comparing them to the signature, and does not check
// CRCs, so damaged files can be taken apart too. A chunk cut short ends the walk, and those before
// it are returned.
std::vector<Chunk> chunksOf(const std::vector<unsigned char>& png) {
  std::vector<Chunk> chunks;
  std::size_t at = sizeof kSignature;
  while (png.size() >= at + 12) {
    const std::uint32_t length = bigEndian32(png.data() + at);
    // The loop condition guarantees at least 12 bytes from `at`, for length, type and CRC, so this
    // subtraction cannot wrap. Adding the length to `at` instead could overflow where size_t has
    // 32 bits.
    if (length > png.size() - at - 12) break;
    const auto data = png.begin() + static_cast<std::ptrdiff_t>(at + 8);
    chunks.push_back(
        {std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4), data),
         std::vector<unsigned char>(data, data + static_cast<std::ptrdiff_t>(length))});
    at += 12 + length;
  }
  return chunks;
}

std::vector<unsigned char> assemblePng(const std::vector<Chunk>& chunks) {
  std::vector<unsigned char> png(std::begin(kSignature), std::end(kSignature));
  for (const Chunk& chunk : chunks) {
    appendBigEndian(png, static_cast<std::uint32_t>(chunk.data.size()));
    // Noted after the length is written, because a PNG chunk's CRC covers its type and data but
    // not its length.
    const std::size_t typeAt = png.size();
    png.insert(png.end(), chunk.type.begin(), chunk.type.end());
    png.insert(png.end(), chunk.data.begin(), chunk.data.end());
    const auto crc = ::crc32(0, png.data() + typeAt, static_cast<uInt>(png.size() - typeAt));
    appendBigEndian(png, static_cast<std::uint32_t>(crc));
  }
  return png;
}

std::optional<PngHeader> readPngHeader(const std::string& path) {
  const std::vector<unsigned char> png = readBytes(path);
  if (png.size() < sizeof kSignature ||
      !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return std::nullopt;
  }
  const std::vector<Chunk> chunks = chunksOf(png);
  if (chunks.empty() || chunks[0].type != "IHDR" || chunks[0].data.size() != 13) {
    return std::nullopt;
  }
  const std::vector<unsigned char>& ihdr = chunks[0].data;
  // IHDR holds the width in bytes 0 to 3, the height in 4 to 7, then bit depth, colour type,
  // compression, filter and interlace method; bytes 10 and 11 are passed over.
  return PngHeader{bigEndian32(ihdr.data()), bigEndian32(ihdr.data() + 4), ihdr[8], ihdr[9],
                   ihdr[12]};
}

}  // namespace edgewick::test

namespace edgewick::test {
namespace {

struct ReadState {
  const std::vector<unsigned char>* bytes;
  std::size_t at = 0;
  std::vector<std::string>* warnings;
};

void readFromMemory(png_structp reader, png_bytep out, png_size_t count) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(reader));
  // `at` never passes the end, so the subtraction cannot wrap. png_error does not return: it goes
  // through failOnError back to the setjmp in decodeWithLibpng.
  if (count > state->bytes->size() - state->at) png_error(reader, "read past the end");
  std::copy_n(state->bytes->begin() + static_cast<std::ptrdiff_t>(state->at), count, out);
  state->at += count;
}

void recordWarning(png_structp reader, png_const_charp message) {
  auto* warnings = static_cast<std::vector<std::string>*>(png_get_error_ptr(reader));
  warnings->push_back(message);
}

void failOnError(png_structp reader, png_const_charp) { png_longjmp(reader, 1); }

}  // namespace

// Gives the rows as the file packs them, with no conversion of depth or palette, one after another
// without gaps. On an error only the warnings gathered so far come back, with ok false.
Decoded decodeWithLibpng(const std::vector<unsigned char>& png) {
  Decoded decoded;
  png_structp reader =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &decoded.warnings, failOnError, recordWarning);
  png_infop info = png_create_info_struct(reader);
  ReadState state{&png, 0, &decoded.warnings};
  // Has to run before any reading call, since failOnError jumps back here and setjmp then returns
  // 1.
  if (setjmp(png_jmpbuf(reader)) != 0) {
    png_destroy_read_struct(&reader, &info, nullptr);
    return Decoded{false, 0, 0, 0, 0, {}, decoded.warnings};
  }
  png_set_read_fn(reader, &state, readFromMemory);
  png_read_png(reader, info, PNG_TRANSFORM_IDENTITY, nullptr);
  decoded.width = png_get_image_width(reader, info);
  decoded.height = png_get_image_height(reader, info);
  decoded.bitDepth = png_get_bit_depth(reader, info);
  decoded.colourType = png_get_color_type(reader, info);
  const png_size_t rowBytes = png_get_rowbytes(reader, info);
  png_bytepp rows = png_get_rows(reader, info);
  // The rows belong to the info struct, so they are copied before it is destroyed. Each takes
  // rowBytes, which includes padding bits: five 2-bit pixels take two bytes.
  for (png_uint_32 y = 0; y < decoded.height; ++y) {
    decoded.pixels.insert(decoded.pixels.end(), rows[y], rows[y] + rowBytes);
  }
  png_destroy_read_struct(&reader, &info, nullptr);
  decoded.ok = true;
  return decoded;
}

std::vector<unsigned char> libgdPng(gdImagePtr image) {
  gdImageSaveAlpha(image, 1);
  int size = 0;
  // The -1 asks for the default compression level. The buffer belongs to gd and must go back
  // through gdFree once copied.
  void* bytes = gdImagePngPtrEx(image, &size, -1);
  if (bytes == nullptr) throw std::runtime_error("libgd could not encode");
  std::vector<unsigned char> png(static_cast<unsigned char*>(bytes),
                                 static_cast<unsigned char*>(bytes) + size);
  gdFree(bytes);
  return png;
}

// A PNG may split its zlib stream over several IDAT chunks at any byte, so only their data joined
// in file order can be inflated.
std::vector<unsigned char> imageData(const std::vector<unsigned char>& png) {
  std::vector<unsigned char> data;
  for (const Chunk& chunk : chunksOf(png)) {
    if (chunk.type == "IDAT") data.insert(data.end(), chunk.data.begin(), chunk.data.end());
  }
  return data;
}

ImagePtr makeNoise(int width, int height, unsigned seed) {
  ImagePtr image{gdImageCreateTrueColor(width, height)};
  gdImageAlphaBlending(image.get(), 0);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Clearing the top bit keeps alpha within gd's 0 to 127. The standard fixes mt19937's
      // sequence, so a seed gives the same image everywhere.
      image->tpixels[y][x] = static_cast<int>(random() & 0x7FFFFFFF);
    }
  }
  return image;
}

std::vector<unsigned char> deflated(const std::vector<unsigned char>& raw) {
  // compressBound gives the largest size the result can need. compress2 then replaces size with
  // the length really written, and the vector is cut to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(size);
  compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  packed.resize(size);
  return packed;
}

std::optional<std::vector<unsigned char>> rawInflated(std::span<const unsigned char> stream,
                                                      std::size_t size) {
  z_stream z{};
  // Negative window bits make zlib expect bare deflate data, without zlib header or Adler-32, with
  // a window of up to 32 KiB.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  // One byte of room more than asked, so that more output than that shows.
  std::vector<unsigned char> out(size + 1);
  z.next_in = const_cast<unsigned char*>(stream.data());  // zlib only reads through it
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  // The stream must end, and end exactly where the input does; bytes left over after its last
  // block make the result nullopt. With size 10, a stream of 11 bytes comes back as 11 for the
  // caller to notice, while one of 12 runs out of room and gives nullopt.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace edgewick::test
