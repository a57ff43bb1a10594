#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The trial match finder's coder: its tokens as raw deflate blocks with dynamic Huffman codes,
// each block's code made from its own tokens' counts.
namespace edgewick::bench {

// A literal (`length` 0) or a match.
struct Token {
  std::uint16_t length;  // 3..258, or 0 for the literal
  std::uint16_t value;   // the literal, or the distance 1..32768
};

// Appends `tokens` as deflate blocks of at most `blockTokens` each, the last one final.
void codeTokens(std::span<const Token> tokens, std::size_t blockTokens,
                std::vector<unsigned char>& out);

}  // namespace edgewick::bench
