// Deflate shapes chosen by a fuzzer's bytes: sound blocks most of the time, so that the codes and
// symbols behind the headers are reached, and every irregular shape a header can have besides.
#include <algorithm>
#include <cstddef>

#include "support/deflate_shapes.h"

namespace edgewick::test {
namespace {

class Choices {
 public:
  explicit Choices(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // A number below `n`; 0 once the bytes are used up.
  unsigned below(unsigned n) {
    if (at_ >= bytes_.size() || n <= 1) return 0;
    unsigned value = bytes_[at_++];
    if (n > 256 && at_ < bytes_.size()) value = value << 8 | bytes_[at_++];
    return value % n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::vector<DeflateToken> tokensFrom(Choices& choose, unsigned& produced) {
  std::vector<DeflateToken> tokens(choose.below(48));
  for (DeflateToken& token : tokens) {
    const unsigned kind = choose.below(32);
    if (kind < 20 || produced == 0) {
      token = {DeflateToken::Kind::kLiteral, choose.below(256), 1};
      ++produced;
    } else if (kind < 30) {
      // Mostly within what came out so far; now and then beyond it.
      const unsigned reach = choose.below(8) == 0 ? 40000 : produced + 1;
      token = {DeflateToken::Kind::kMatch, 3 + choose.below(256), 1 + choose.below(reach)};
      produced += token.value;
    } else if (kind == 30) {
      token = {DeflateToken::Kind::kLiteralSymbol, 286 + choose.below(2), 1};
    } else {
      token = {DeflateToken::Kind::kDistanceSymbol, 30 + choose.below(2), 1};
    }
  }
  return tokens;
}

// Sound codes, then now and then one changed into another shape: incomplete, over-subscribed,
// a single code, none, too many codes, or lengths drawn at random.
void chooseCodes(Choices& choose, DeflateBlock& block) {
  fitCodes(block);
  std::vector<unsigned char>& literals = block.literalLengths;
  std::vector<unsigned char>& distances = block.distanceLengths;
  switch (choose.below(16)) {
    case 0:  // one length changed
      literals[choose.below(static_cast<unsigned>(literals.size()))] =
          static_cast<unsigned char>(choose.below(16));
      break;
    case 1:
      distances[choose.below(static_cast<unsigned>(distances.size()))] =
          static_cast<unsigned char>(choose.below(16));
      break;
    case 2:  // a single distance code, or none
      std::fill(distances.begin(), distances.end(), 0);
      distances[0] = static_cast<unsigned char>(choose.below(3));
      break;
    case 3:  // lengths at random
      for (unsigned char& l : literals) l = static_cast<unsigned char>(choose.below(16));
      break;
    case 4:  // more codes than zlib takes
      literals.resize(286 + choose.below(3), static_cast<unsigned char>(choose.below(2)));
      distances.resize(30 + choose.below(3), static_cast<unsigned char>(choose.below(2)));
      break;
    case 5:  // the end-of-block code alone
      std::fill(literals.begin(), literals.end(), 0);
      literals[256] = static_cast<unsigned char>(1 + choose.below(2));
      break;
    case 6: {  // a code-length code of its own, often not a code at all
      block.codeLengthLengths.resize(19);
      for (unsigned char& l : block.codeLengthLengths)
        l = static_cast<unsigned char>(choose.below(8));
      break;
    }
    case 7:
      block.repeats = false;
      break;
    default:
      break;
  }
  // Trailing lengths of 0 need not be sent; a shorter alphabet is a shape of its own.
  while (literals.size() > 257 && literals.back() == 0 && choose.below(2) == 0) literals.pop_back();
  while (distances.size() > 1 && distances.back() == 0 && choose.below(2) == 0)
    distances.pop_back();
}

}  // namespace

std::vector<DeflateBlock> blocksFromChoices(std::span<const std::uint8_t> bytes) {
  Choices choose(bytes);
  std::vector<DeflateBlock> blocks(1 + choose.below(3));
  unsigned produced = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    DeflateBlock& block = blocks[i];
    const bool last = i + 1 == blocks.size();
    block.final = last ? choose.below(16) != 0 : choose.below(32) == 0;
    const unsigned type = choose.below(20);
    block.type = type < 3 ? 0 : type < 7 ? 1 : type < 19 ? 2 : 3;
    if (block.type == 0) {
      block.stored.resize(choose.below(300));
      for (unsigned char& byte : block.stored) byte = static_cast<unsigned char>(choose.below(256));
      block.badComplement = choose.below(16) == 0;
      produced += static_cast<unsigned>(block.stored.size());
      continue;
    }
    block.tokens = tokensFrom(choose, produced);
    block.endOfBlock = choose.below(32) != 0;
    if (block.type == 2) chooseCodes(choose, block);
  }
  return blocks;
}

}  // namespace edgewick::test
