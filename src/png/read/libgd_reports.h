#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdio>

// How the decoder has libpng report, as libgd's reader has it: errors through gd's warning
// channel, then a jump back to where the read was started.
namespace edgewick::png {

// libgd's reader has libpng report through gd's warning channel and then gives up; the words are
// libgd's own.
extern "C" [[noreturn]] inline void reportAndJump(png_structp png, png_const_charp message) {
  std::fprintf(stderr, "GD Warning: gd-png: fatal libpng error: %s\n", message);
  std::longjmp(static_cast<std::jmp_buf*>(png_get_error_ptr(png))[0], 1);
}

extern "C" [[noreturn]] inline void jumpQuietly(png_structp png, png_const_charp) {
  std::longjmp(static_cast<std::jmp_buf*>(png_get_error_ptr(png))[0], 1);
}

extern "C" inline void ignoreWarning(png_structp, png_const_charp) {}

}  // namespace edgewick::png
