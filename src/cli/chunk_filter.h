#pragma once

#include <vector>

namespace edgewick {

// Removes from an in-memory PNG the ancillary chunks that decoding never uses: every chunk with a
// valid name starting in lower case, except tRNS. libpng would otherwise inflate and keep each
// compressed text chunk (up to about 8 MB apiece) although none of it reaches the output.
// Critical chunks keep their order. Input that does not start with the PNG signature and an IHDR
// chunk is left alone, and so is whatever follows IEND or a chunk that runs past the end, so
// that a broken file fails just as it would have.
void dropUnusedChunks(std::vector<unsigned char>& png);

}  // namespace edgewick
