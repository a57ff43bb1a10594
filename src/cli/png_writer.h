#pragma once

#include <gd.h>

#include <cstdio>

namespace edgewick {

// Encodes `image` as a PNG with its alpha channel, at zlib's default level, straight into `file`.
// True only when every byte was written and the encoder reached the end of the stream (libgd's
// file writer reports neither, so both are checked here). The file is not flushed.
bool writePng(gdImagePtr image, std::FILE* file);

}  // namespace edgewick
