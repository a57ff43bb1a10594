// The shapes a deflate verdict turns on, one stream each.
#include <set>

#include "support/deflate_shapes.h"

namespace edgewick::test {
namespace {

using Kind = DeflateToken::Kind;

// Makes 1 + 258 + 258 + 10 + 1 = 528 zero bytes. The distances 1 and 5 fall on distance symbols 0
// and 4, which the shapes below count on.
std::vector<DeflateToken> zerosWithMatches() {
  return {{Kind::kLiteral, 0, 1},
          {Kind::kMatch, 258, 1},
          {Kind::kMatch, 258, 1},
          {Kind::kMatch, 10, 5},
          {Kind::kLiteral, 0, 1}};
}

// Without a match no distance code is used, so a shape can empty the distance lengths and still
// write all its tokens.
std::vector<DeflateToken> zerosAlone() {
  return std::vector<DeflateToken>(20, {Kind::kLiteral, 0, 1});
}

// Fits complete codes to the tokens. The shapes change the lengths afterwards, since fitCodes()
// would overwrite them.
DeflateBlock dynamic(std::vector<DeflateToken> tokens = zerosWithMatches()) {
  DeflateBlock block;
  block.tokens = std::move(tokens);
  fitCodes(block);
  return block;
}

// A code-length code that gives every length the block uses `bits` bits.
void lengthCodeOf(DeflateBlock& block, unsigned char bits) {
  // Without repeats the header needs no code for symbols 16 to 18, so the lengths in use are all
  // that must have one.
  block.repeats = false;
  block.codeLengthLengths.assign(19, 0);
  std::set<unsigned char> used(block.literalLengths.begin(), block.literalLengths.end());
  used.insert(block.distanceLengths.begin(), block.distanceLengths.end());
  for (const unsigned char length : used) block.codeLengthLengths[length] = bits;
}

}  // namespace

std::vector<NamedShape> deflateShapes() {
  std::vector<NamedShape> shapes;
  const auto add = [&](const char* name, DeflateBlock block) {
    shapes.push_back({name, {std::move(block)}});
  };
  add("a sound dynamic block", dynamic());
  {
    DeflateBlock block;
    block.type = 1;
    block.tokens = zerosWithMatches();
    add("a sound fixed block", block);
  }
  {
    DeflateBlock block;
    block.type = 0;
    block.stored.assign(100, 0);
    add("a sound stored block", block);
  }
  {  // 255 literals of 8 bits and the end of block of 9: 511/512 of the code space
    DeflateBlock block = dynamic(zerosAlone());
    block.literalLengths.assign(257, 8);
    block.literalLengths[255] = 0;
    block.literalLengths[256] = 9;
    block.distanceLengths = {0};
    add("an incomplete literal/length code", block);
  }
  {
    DeflateBlock block = dynamic();
    // Two codes of 2 bits fill 2/4 of the space, and both distances the tokens need can still be
    // written.
    block.distanceLengths.assign(30, 0);
    block.distanceLengths[0] = 2;
    block.distanceLengths[4] = 2;
    add("an incomplete distance code", block);
  }
  {
    DeflateBlock block = dynamic();
    // The block uses few different lengths: 0, 1 for its two distances, and those of its four
    // literal/length symbols. At 4 bits each they fill at most 4 of 16 places.
    lengthCodeOf(block, 4);
    add("an incomplete code-length code", block);
  }
  {
    DeflateBlock block = dynamic();
    // The fitted code is already complete, so one more code of 1 bit brings it to 3/2 of the
    // space. No token uses literal 200.
    block.literalLengths[200] = 1;
    add("an over-subscribed literal/length code", block);
  }
  {
    DeflateBlock block = dynamic();
    block.distanceLengths[29] = 1;
    add("an over-subscribed distance code", block);
  }
  {
    DeflateBlock block = dynamic();
    // Three or more lengths are in use, and 1 bit has room for two.
    lengthCodeOf(block, 1);
    add("an over-subscribed code-length code", block);
  }
  {  // zlib's allowance
    DeflateBlock block = dynamic({{Kind::kLiteral, 0, 1}, {Kind::kMatch, 40, 1}});
    // Distance 1 is symbol 0, so a list of one length is enough for the match.
    block.distanceLengths = {1};
    add("a single distance code of one bit", block);
  }
  {
    DeflateBlock block = dynamic(zerosAlone());
    block.distanceLengths = {0};
    add("no distance code", block);
  }
  {
    DeflateBlock block = dynamic({});
    block.literalLengths.assign(257, 0);
    block.literalLengths[256] = 1;
    block.distanceLengths = {0};
    add("the end-of-block code alone, of one bit", block);
  }
  {
    DeflateBlock block = dynamic();
    block.repeatFirst = true;
    add("a repeat with nothing before it", block);
  }
  {
    DeflateBlock block = dynamic();
    block.repeatPastEnd = true;
    add("a repeat past the last length", block);
  }
  {
    DeflateBlock block = dynamic();
    // The added lengths are 0 and leave the code itself as it was, so the count alone is
    // irregular. It still fits the 5-bit field: 287 - 257 = 30.
    block.literalLengths.resize(287, 0);
    add("287 literal/length codes", block);
  }
  {
    DeflateBlock block = dynamic();
    block.distanceLengths.resize(31, 0);
    add("31 distance codes", block);
  }
  {
    DeflateBlock block = dynamic();
    // With a length of 0 the end-of-block symbol writes nothing, so the tokens simply stop.
    block.literalLengths[256] = 0;
    add("no end-of-block code", block);
  }
  {
    DeflateBlock block;
    block.type = 1;
    // The fixed code has 288 lengths, so symbol 286 has a code that can be written.
    block.tokens = {{Kind::kLiteral, 0, 1}, {Kind::kLiteralSymbol, 286, 1}};
    add("literal/length symbol 286 in a fixed block", block);
  }
  {
    DeflateBlock block;
    block.type = 1;
    block.tokens = {{Kind::kLiteral, 0, 1}, {Kind::kDistanceSymbol, 30, 1}};
    add("distance symbol 30 in a fixed block", block);
  }
  // The match reaches back 5 bytes when 1 has come out.
  add("a distance beyond the output so far",
      dynamic({{Kind::kLiteral, 0, 1}, {Kind::kMatch, 10, 5}}));
  {
    DeflateBlock block;
    block.type = 0;
    block.stored.assign(10, 0);
    block.badComplement = true;
    add("stored lengths that disagree", block);
  }
  {
    DeflateBlock block;
    // Nothing but the three header bits is written for this type.
    block.type = 3;
    add("the reserved block type", block);
  }
  return shapes;
}

}  // namespace edgewick::test
