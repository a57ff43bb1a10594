#include "png/carry/carry_policy.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace edgewick::png {
namespace {

constexpr ChunkType kCicp = chunkType("cICP");
constexpr ChunkType kIccp = chunkType("iCCP");
constexpr ChunkType kSrgb = chunkType("sRGB");
constexpr ChunkType kGama = chunkType("gAMA");
constexpr ChunkType kChrm = chunkType("cHRM");
constexpr ChunkType kMdcv = chunkType("mDCV");
constexpr ChunkType kMdcvDraft = chunkType("mDCv");
constexpr ChunkType kClli = chunkType("cLLI");
constexpr ChunkType kClliDraft = chunkType("cLLi");
constexpr ChunkType kPhys = chunkType("pHYs");
constexpr ChunkType kScal = chunkType("sCAL");
constexpr ChunkType kOffs = chunkType("oFFs");
constexpr ChunkType kExif = chunkType("eXIf");
constexpr ChunkType kText = chunkType("tEXt");
constexpr ChunkType kCompressedText = chunkType("zTXt");
constexpr ChunkType kInternationalText = chunkType("iTXt");

// Chunks that must come before PLTE, as PNG orders them; libpng ignores one that comes after.
constexpr std::array kBeforePalette = {kCicp, kIccp, kSrgb, kGama, kChrm, kMdcv, kMdcvDraft};
constexpr std::array kOncePerFile = {kCicp, kIccp,      kSrgb, kGama, kChrm, kMdcv, kMdcvDraft,
                                     kClli, kClliDraft, kPhys, kScal, kOffs, kExif};
constexpr std::array kTexts = {kText, kCompressedText, kInternationalText};

template <std::size_t N>
bool isOneOf(const ChunkType& type, const std::array<ChunkType, N>& types) {
  return std::any_of(types.begin(), types.end(),
                     [code = typeCode(type)](const ChunkType& t) { return typeCode(t) == code; });
}

// Both spellings of a chunk count as one for "once per file".
ChunkType onceKey(const ChunkType& type) {
  if (type == kMdcvDraft) return kMdcv;
  if (type == kClliDraft) return kClli;
  return type;
}

// An ICC profile's header gives the profile's size in its first bytes and names its colour
// space in bytes 16 to 19; a tag count follows the 128-byte header.
constexpr std::size_t kColourSpaceAt = 16;
constexpr std::size_t kProfileHeaderSize = 128;
constexpr std::uint32_t kSmallestProfile = 132;

using Bytes = std::span<const unsigned char>;

// A keyword: 1 to 79 printable Latin-1 characters, no leading, trailing or doubled spaces. The
// keyword ends at the first NUL, which must be there; returns the rest after it.
std::optional<Bytes> afterKeyword(Bytes data) {
  const auto nul = std::find(data.begin(), data.end(), 0);
  if (nul == data.end()) return std::nullopt;
  const Bytes keyword = data.first(static_cast<std::size_t>(nul - data.begin()));
  if (keyword.empty() || keyword.size() > 79 || keyword.front() == ' ' || keyword.back() == ' ') {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    const unsigned char c = keyword[i];
    const bool printable = (c >= 32 && c <= 126) || c >= 161;
    if (!printable || (c == ' ' && i > 0 && keyword[i - 1] == ' ')) return std::nullopt;
  }
  return data.subspan(keyword.size() + 1);
}

// UTF-8 as Unicode has it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(Bytes text) {
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = text[at];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++at;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - at < length || text[at + 1] < low || text[at + 1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (text[at + i] < 0x80 || text[at + i] > 0xBF) return false;
    }
    at += length;
  }
  return true;
}

// An iTXt language tag: ASCII letters, digits and hyphens, as RFC 3066 words are made of.
bool validLanguageTag(Bytes tag) {
  return std::all_of(tag.begin(), tag.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool validText(const ChunkType& type, Bytes data) {
  const std::optional<Bytes> rest = afterKeyword(data);
  if (!rest) return false;
  if (type == kCompressedText) return !rest->empty() && (*rest)[0] == 0;  // zlib
  if (type == kInternationalText) {
    // Compression flag 0 or 1, method 0, then a language tag and a translated keyword, each
    // ended by a NUL, then the text: UTF-8 all of it, the text checked where it is not
    // compressed (libpng inflates a compressed one where the set is read, and judges that).
    if (rest->size() < 2 || (*rest)[0] > 1 || (*rest)[1] != 0) return false;
    const bool compressed = (*rest)[0] == 1;
    const Bytes tail = rest->subspan(2);
    const auto tagEnd = std::find(tail.begin(), tail.end(), 0);
    if (tagEnd == tail.end()) return false;
    const Bytes afterTag = tail.subspan(static_cast<std::size_t>(tagEnd - tail.begin()) + 1);
    const auto translatedEnd = std::find(afterTag.begin(), afterTag.end(), 0);
    if (translatedEnd == afterTag.end()) return false;
    const Bytes translated =
        afterTag.first(static_cast<std::size_t>(translatedEnd - afterTag.begin()));
    const Bytes text = afterTag.subspan(translated.size() + 1);
    return validLanguageTag(tail.first(static_cast<std::size_t>(tagEnd - tail.begin()))) &&
           validUtf8(translated) &&
           (compressed ||
            (validUtf8(text) && std::find(text.begin(), text.end(), 0) == text.end()));
  }
  // Latin-1 text, which has no NUL.
  return std::find(rest->begin(), rest->end(), 0) == rest->end();
}

// A positive decimal number as sCAL writes it: an optional plus, digits with at most one point
// (at least one digit), an optional exponent.
bool positiveNumber(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && text[at] == '+') ++at;
  bool digits = false;
  bool nonZero = false;
  bool point = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c >= '0' && c <= '9') {
      digits = true;
      nonZero = nonZero || c != '0';
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits || !nonZero) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
  }
  return at == text.size();
}

bool validScale(Bytes data) {
  if (data.empty() || (data[0] != 1 && data[0] != 2)) return false;
  const std::string_view rest(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  const std::size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return false;
  return positiveNumber(rest.substr(0, nul)) && positiveNumber(rest.substr(nul + 1));
}

// gAMA in the range libpng keeps, so narrow that 1/gamma cannot overflow its fixed point.
constexpr std::uint32_t kSmallestGamma = 16;
constexpr std::uint32_t kLargestGamma = 625000000;

bool validGamma(Bytes data) {
  if (data.size() != 4) return false;
  const std::uint32_t gamma = bigEndian32(data.data());
  return gamma >= kSmallestGamma && gamma <= kLargestGamma;
}

// cHRM holds white, red, green and blue as x, y pairs in units of 1/100000. A chromaticity has
// x and y within 0..1 and x + y at most 1; a white point's y is not 0, where its luminance
// would be undefined; and the primaries span a triangle, not a line. Whatever libpng release
// reads the file, these are not colours.
bool validChromaticities(Bytes data) {
  if (data.size() != 32) return false;
  constexpr std::int64_t kOne = 100000;
  std::array<std::int64_t, 8> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = bigEndian32(data.data() + 4 * i);
  for (std::size_t i = 0; i < v.size(); i += 2) {
    if (v[i] > kOne || v[i + 1] > kOne || v[i] + v[i + 1] > kOne) return false;
  }
  if (v[1] == 0) return false;
  const std::int64_t area = (v[4] - v[2]) * (v[7] - v[3]) - (v[6] - v[2]) * (v[5] - v[3]);
  return area != 0;
}

// Whether the chunk's data has the shape PNG gives it.
bool wellFormed(const ChunkType& type, Bytes data) {
  if (isOneOf(type, kTexts)) return validText(type, data);
  if (type == kGama) return validGamma(data);
  if (type == kSrgb) return data.size() == 1 && data[0] <= 3;
  if (type == kChrm) return validChromaticities(data);
  if (type == kPhys || type == kOffs) return data.size() == 9 && data[8] <= 1;
  // Only matrix coefficients 0 describe RGB, which is what the output holds.
  if (type == kCicp) return data.size() == 4 && data[2] == 0;
  if (type == kClli || type == kClliDraft) return data.size() == 8;
  if (type == kMdcv || type == kMdcvDraft) return data.size() == 24;
  if (type == kScal) return validScale(data);
  if (type == kExif) {
    return data.size() >= 8 &&
           (std::memcmp(data.data(), "MM\0*", 4) == 0 || std::memcmp(data.data(), "II*\0", 4) == 0);
  }
  if (type == kIccp) return profileDescribesRgb(data);
  return false;
}

}  // namespace

bool CarryPolicy::considers(const ChunkType& type) {
  return isOneOf(type, kOncePerFile) || isOneOf(type, kTexts);
}

bool CarryPolicy::admits(std::span<const unsigned char> chunk, ChunkPosition position) {
  const std::size_t length = chunk.size() - kChunkHeaderSize - kCrcSize;
  ChunkType type;
  std::copy_n(chunk.begin() + 4, 4, type.begin());
  const Bytes data = chunk.subspan(kChunkHeaderSize, length);
  if (chunkCrc(type, data) != bigEndian32(chunk.data() + kChunkHeaderSize + length)) return false;
  if (!considers(type) || !wellFormed(type, data)) return false;
  if (isOneOf(type, kTexts)) return true;
  // Out of place, a chunk would take effect where it did not: readers ignored it there.
  if (position.afterImageData && type != kExif) return false;
  if (position.afterPalette && isOneOf(type, kBeforePalette)) return false;
  const ChunkType key = onceKey(type);
  if (std::find(seenOnce_.begin(), seenOnce_.end(), key) != seenOnce_.end()) return false;
  seenOnce_.push_back(key);
  return true;
}

void CarryPolicy::settle(CarriedChunks& carried) {
  bool hasProfile = false;
  for (std::size_t i = 0; i < carried.count(); ++i) hasProfile |= carried.type(i) == kIccp;
  for (std::size_t i = 0; hasProfile && i < carried.count(); ++i) {
    if (carried.type(i) == kSrgb) carried.drop(i);
  }
}

bool profileDescribesRgb(std::span<const unsigned char> iccpData) {
  const std::optional<Bytes> rest = afterKeyword(iccpData);
  if (!rest || rest->empty() || (*rest)[0] != 0) return false;  // compression method 0: zlib
  const Bytes compressed = rest->subspan(1);

  std::array<unsigned char, kProfileHeaderSize> header{};
  z_stream stream{};
  if (::inflateInit(&stream) != Z_OK) return false;
  // zlib's interface is not const-correct; it only reads next_in.
  stream.next_in = const_cast<unsigned char*>(compressed.data());
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT32_MAX));
  stream.next_out = header.data();
  stream.avail_out = static_cast<uInt>(header.size());
  int status = Z_OK;
  while (status == Z_OK && stream.avail_out > 0) status = ::inflate(&stream, Z_SYNC_FLUSH);
  const std::size_t produced = header.size() - stream.avail_out;
  ::inflateEnd(&stream);
  const bool readable = status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR;
  return readable && produced >= kColourSpaceAt + 4 &&
         bigEndian32(header.data()) >= kSmallestProfile &&
         std::memcmp(header.data() + kColourSpaceAt, "RGB ", 4) == 0;
}

}  // namespace edgewick::png
