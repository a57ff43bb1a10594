// The image data of 8-bit RGB and RGBA is inflated and unfiltered by the tool itself, libpng
// reading only what follows it; anything irregular is libpng's again. Either way a decode must
// give what libpng's alone gives: the same rows, the same end and the same words.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/decoder_run.h"
#include "support/fixtures.h"

namespace edgewick {
namespace {

struct Layout {
  int colourType = PNG_COLOR_TYPE_RGB;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The parts a test PNG is made of, for a case to change before they are put together.
struct Parts {
  // The filtered rows must be made for this layout by the caller; assemble() compresses whatever
  // it finds in rows and does not check it against the header.
  Layout layout;
  std::vector<unsigned char> rows;  // each with its filter type byte
  // The base-two logarithm of the deflate window: 15 gives 32 KiB, 12 gives 4 KiB.
  int windowBits = 15;
  std::size_t piece = 0;  // image data a chunk; 0: all in one
  // The edits default to lambdas that do nothing because assemble() calls both unconditionally,
  // and calling an empty std::function throws.
  std::function<void(std::vector<unsigned char>&)> editStream = [](auto&) {};
  std::function<void(std::vector<test::Chunk>&)> editChunks = [](auto&) {};
  // Places count the chunks as they stand after editChunks, so a chunk inserted there shifts them.
  std::vector<std::ptrdiff_t> brokenCrcs;  // chunks by place, from the end where negative
};

// The filter type byte is not counted, so a row takes rowBytes() + 1 in the stream: 41 RGB pixels
// give 123 bytes, stored as 124. Every type other than RGB is taken as four bytes a pixel.
std::size_t rowBytes(const Layout& layout) {
  return std::size_t{layout.width} * (layout.colourType == PNG_COLOR_TYPE_RGB ? 3 : 4);
}

// Random filtered bytes, every filter type in turn: whatever they unfilter to, both ways of
// decoding must agree on it.
std::vector<unsigned char> randomRows(const Layout& layout, std::uint32_t height) {
  // The seed comes from the size alone, so a layout gets the same bytes in each case and each run,
  // and a failure can be repeated.
  std::mt19937 random(layout.width * 31 + height);
  std::vector<unsigned char> rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Filter types 0 to 4 are all that PNG defines; the first row has type 0.
    rows.push_back(static_cast<unsigned char>(y % 5));
    for (std::size_t i = 0; i < rowBytes(layout); ++i) {
      // About six bytes in seven are zero, so the rows compress while the others still carry
      // values through the filters.
      rows.push_back(static_cast<unsigned char>(random() % 7 == 0 ? random() : 0));
    }
  }
  return rows;
}

std::vector<unsigned char> zlibStream(const std::vector<unsigned char>& data, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound() covers the worst case, so the single Z_FINISH call below can end the stream
  // without more room.
  std::vector<unsigned char> out(deflateBound(&stream, data.size()));
  // zlib declares next_in without const by default, but deflate only reads from it.
  stream.next_in = const_cast<unsigned char*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // The leading :: picks zlib's function, as edgewick has a namespace of the same name.
  EXPECT_EQ(::deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The order matters: the stream is edited before it is cut into IDATs, the chunk list before it
// becomes bytes, and CRCs are broken last, in the finished file.
std::vector<unsigned char> assemble(const Parts& parts) {
  const Layout& layout = parts.layout;
  // The last three bytes stay zero: the compression method, the filter method and no interlacing.
  std::vector<unsigned char> header(13, 0);
  // PNG stores both sizes with the high byte first, so a width of 260 becomes 0, 0, 1, 4.
  for (int i = 0; i < 4; ++i) {
    header[static_cast<std::size_t>(i)] = static_cast<unsigned char>(layout.width >> (24 - 8 * i));
    header[static_cast<std::size_t>(4 + i)] =
        static_cast<unsigned char>(layout.height >> (24 - 8 * i));
  }
  header[8] = 8;
  header[9] = static_cast<unsigned char>(layout.colourType);
  std::vector<unsigned char> stream = zlibStream(parts.rows, parts.windowBits);
  parts.editStream(stream);
  std::vector<test::Chunk> chunks{{"IHDR", header}};
  // A piece of 0 must become the whole length, or the loop below would never advance.
  const std::size_t piece = parts.piece == 0 ? stream.size() : parts.piece;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto from = stream.begin() + static_cast<std::ptrdiff_t>(at);
    const std::size_t count = std::min(piece, stream.size() - at);
    chunks.push_back({"IDAT", {from, from + static_cast<std::ptrdiff_t>(count)}});
  }
  chunks.push_back({"IEND", {}});
  parts.editChunks(chunks);
  std::vector<unsigned char> png = test::assemblePng(chunks);
  for (const std::ptrdiff_t place : parts.brokenCrcs) {
    // With IHDR, IDAT, tEXt and IEND, place -2 becomes index 2, the text.
    const auto index = static_cast<std::size_t>(
        place < 0 ? static_cast<std::ptrdiff_t>(chunks.size()) + place : place);
    // The first chunk follows the 8-byte signature, and each chunk adds 12 bytes to its data:
    // length, type and CRC, four each.
    std::size_t at = 8;
    for (std::size_t i = 0; i < index; ++i) at += 12 + chunks[i].data.size();
    // Skipping length, type and data lands on the first CRC byte, which for a 13-byte IHDR is
    // offset 29. XOR with a nonzero value always changes it.
    png[at + 8 + chunks[index].data.size()] ^= 0x55;
  }
  return png;
}

const test::Chunk kText{"tEXt", {'N', 'o', 't', 'e', 0, 'h', 'i'}};
const test::Chunk kTime{"tIME", {0x07, 0xEA, 12, 25, 23, 0, 0}};

// The last chunk must still be IEND, as the new one goes just before it; repeated calls therefore
// keep their order.
void insertAfterImageData(std::vector<test::Chunk>& chunks, const test::Chunk& chunk) {
  chunks.insert(chunks.end() - 1, chunk);
}

struct Case {
  const char* what;
  // This is expected of both of the tool's modes, with and without inflating ahead.
  bool ownImageData;  // whether the tool reads the image data itself
  // Runs once layout and rows are set and before assemble(), so it may change any part.
  std::function<void(Parts&)> make;
};

const Case kCases[] = {
    {"sound, in one IDAT", true, [](Parts&) {}},
    {"sound, seven bytes an IDAT and an empty one among them", true,
     [](Parts& p) {
       p.piece = 7;
       // Index 3 lies after IHDR and two IDATs, so the empty chunk falls within the stream.
       p.editChunks = [](auto& c) { c.insert(c.begin() + 3, test::Chunk{"IDAT", {}}); };
     }},
    {"text and time after the image data", true,
     [](Parts& p) {
       p.editChunks = [](auto& c) {
         insertAfterImageData(c, kText);
         insertAfterImageData(c, kTime);
       };
     }},
    {"a broken CRC on text after the image data", true,
     [](Parts& p) {
       p.editChunks = [](auto& c) { insertAfterImageData(c, kText); };
       p.brokenCrcs = {-2};
     }},
    {"an empty IDAT after the stream", true,
     [](Parts& p) { p.editChunks = [](auto& c) {
                      insertAfterImageData(c, {"IDAT", {}});
                    }; }},
    {"a broken CRC on an empty IDAT after the stream", false,
     [](Parts& p) {
       p.editChunks = [](auto& c) { insertAfterImageData(c, {"IDAT", {}}); };
       p.brokenCrcs = {-2};
     }},
    {"an IDAT after text after the image data", true,
     [](Parts& p) {
       p.editChunks = [](auto& c) {
         insertAfterImageData(c, kText);
         insertAfterImageData(c, {"IDAT", {}});
       };
     }},
    {"a broken CRC on the first IDAT", false,
     [](Parts& p) {
       p.piece = 50;
       p.brokenCrcs = {1};
     }},
    {"a broken CRC on the last IDAT", false,
     [](Parts& p) {
       p.piece = 50;
       // Nothing is inserted before IEND here, so -2 is the last IDAT.
       p.brokenCrcs = {-2};
     }},
    {"a wrong Adler-32", false, [](Parts& p) { p.editStream = [](auto& s) { s.back() ^= 1; }; }},
    {"the stream cut short", false,
     [](Parts& p) { p.editStream = [](auto& s) { s.erase(s.end() - 9, s.end()); }; }},
    {"the last IDAT missing", false,
     [](Parts& p) {
       // Pieces of 50 bytes leave other IDATs in place when the last is removed.
       p.piece = 50;
       p.editChunks = [](auto& c) { c.erase(c.end() - 2); };
     }},
    {"bytes after the stream, in its chunk", false,
     [](Parts& p) { p.editStream = [](auto& s) {
                      s.insert(s.end(), {1, 2, 3});
                    }; }},
    {"an IDAT of data after the stream", false,
     [](Parts& p) {
       p.editChunks = [](auto& c) { insertAfterImageData(c, {"IDAT", {1, 2, 3}}); };
     }},
    {"text between IDATs", false,
     [](Parts& p) {
       // Index 2 is between the first and second IDAT, which needs the small pieces to exist.
       p.piece = 50;
       p.editChunks = [](auto& c) { c.insert(c.begin() + 2, kText); };
     }},
    {"damaged deflate data", false,
     [](Parts& p) { p.editStream = [](auto& s) { s[s.size() / 2] ^= 0x24; }; }},
    {"a 4 KiB window", false, [](Parts& p) { p.windowBits = 12; }},
    {"a first IDAT of one byte", false, [](Parts& p) { p.piece = 1; }},
    {"no IEND", false, [](Parts& p) { p.editChunks = [](auto& c) { c.pop_back(); }; }},
};

// Whether the tool can read image data itself here: not where ISA-L is built out, or cannot be
// opened at run time.
bool ownImageDataReadable() {
  // A sound image is the probe: if even this one is left to libpng, no case that expects
  // ownImageData could pass.
  Parts parts;
  parts.layout = Layout{PNG_COLOR_TYPE_RGB, 41, 23};
  parts.rows = randomRows(parts.layout, parts.layout.height);
  return test::runDecoder(assemble(parts), test::ImageDataBy::kDecoder).ownImageData;
}

TEST(ImageData, EveryCaseDecodesAsLibpngAloneDecodesIt) {
  if (!ownImageDataReadable()) {
    GTEST_SKIP() << "ISA-L is not there (built out, or libisal.so.2 missing): every image's data "
                    "is libpng's, as the rest of the suite shows";
  }
  // The largest layout has 130 rows of 1041 bytes, 135330 in all before compression.
  for (const Layout& layout :
       {Layout{PNG_COLOR_TYPE_RGB, 41, 23}, Layout{PNG_COLOR_TYPE_RGBA, 17, 29},
        // More rows than one piece inflated ahead holds.
        Layout{PNG_COLOR_TYPE_RGBA, 260, 130}}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) +
                   (layout.colourType == PNG_COLOR_TYPE_RGB ? ", RGB " : ", RGBA ") +
                   std::to_string(layout.width) + "x" + std::to_string(layout.height));
      Parts parts;
      parts.layout = layout;
      parts.rows = randomRows(layout, layout.height);
      c.make(parts);
      const std::vector<unsigned char> png = assemble(parts);
      // libpng's run is the reference, made afresh for each file, so no expected rows or messages
      // are written down here.
      const test::DecoderRun libpng = test::runDecoder(png, test::ImageDataBy::kLibpng);
      EXPECT_FALSE(libpng.ownImageData);
      for (const test::ImageDataBy by :
           {test::ImageDataBy::kDecoder, test::ImageDataBy::kDecoderAhead}) {
        const test::DecoderRun own = test::runDecoder(png, by);
        EXPECT_TRUE(own.sameOutcome(libpng))
            << (by == test::ImageDataBy::kDecoder ? "own" : "inflated ahead") << ": started "
            << own.started << ", " << own.rows << " rows, finished " << own.finished
            << ", printed \"" << own.printed << "\"\nlibpng: started " << libpng.started << ", "
            << libpng.rows << " rows, finished " << libpng.finished << ", printed \""
            << libpng.printed << "\"";
        // Checked apart from the outcome, since an unexpected fallback to libpng would give the
        // same rows and go unnoticed.
        EXPECT_EQ(own.ownImageData, c.ownImageData);
      }
    }
  }
}

// Rows out of step with the header, and filter types PNG does not have, anywhere.
TEST(ImageData, RowsTheHeaderDoesNotDeclareAreLibpngsToJudge) {
  const Layout layout{PNG_COLOR_TYPE_RGB, 30, 20};
  // A row here takes 91 bytes and the image 1820. The edits drop the last row, add a row, add one
  // byte, and put an undefined filter type in the first row and in the last, at offset 91 * 19 =
  // 1729.
  const std::function<void(std::vector<unsigned char>&)> edits[] = {
      [&](auto& rows) {
        rows.erase(rows.end() - static_cast<std::ptrdiff_t>(rowBytes(layout)) - 1, rows.end());
      },
      [&](auto& rows) { rows.insert(rows.end(), rowBytes(layout) + 1, 0); },
      [&](auto& rows) { rows.push_back(0); },
      [&](auto& rows) { rows[0] = 5; },
      [&](auto& rows) { rows[(rowBytes(layout) + 1) * 19] = 0xFF; },
  };
  for (const auto& edit : edits) {
    Parts parts;
    parts.layout = layout;
    parts.rows = randomRows(layout, layout.height);
    // The edit comes before compression, so the stream's checksum and the chunks fit the changed
    // rows and only the rows themselves are irregular.
    edit(parts.rows);
    const std::vector<unsigned char> png = assemble(parts);
    const test::DecoderRun libpng = test::runDecoder(png, test::ImageDataBy::kLibpng);
    for (const test::ImageDataBy by :
         {test::ImageDataBy::kDecoder, test::ImageDataBy::kDecoderAhead}) {
      const test::DecoderRun own = test::runDecoder(png, by);
      EXPECT_TRUE(own.sameOutcome(libpng)) << own.printed;
      // This holds even where the first 19 rows are sound and only the last has an undefined
      // filter type.
      EXPECT_FALSE(own.ownImageData);
    }
  }
}

}  // namespace
}  // namespace edgewick
