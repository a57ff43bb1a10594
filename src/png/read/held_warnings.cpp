/*
 * Queues warnings up to a total length, then replays them through a temporary libpng read struct
 * whose null handlers select libpng's default output.
 */
#include "png/read/held_warnings.h"

#include <png.h>

#include <cstring>

#include "png/carry/libpng_read_structs.h"

namespace edgewick::png {

void HeldWarnings::hold(const char* message) {
  const std::size_t length = std::strlen(message);
  // A message that does not fit is dropped, though a shorter one may follow.
  if (bytes_ + length > kMostBytes) return;
  bytes_ += length;
  held_.emplace_back(message, length);
}

void HeldWarnings::passOn() {
  if (held_.empty()) return;
  LibpngReadStructs echo;
  echo.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (echo.png) {
    for (const std::string& message : held_) png_warning(echo.png, message.c_str());
  }
  held_.clear();
  bytes_ = 0;
}

}  // namespace edgewick::png
