#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "io/platform.h"

namespace edgewick::io {

// How many letters of a temporary's name are random: 62^6, some 57 billion names.
inline constexpr std::size_t kRandomLetters = 6;

// Replaces the last kRandomLetters letters of `name` with random ones, in place; false when the
// system gives no random bytes.
inline bool randomiseName(std::string& name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, kRandomLetters> random{};
  if (name.size() < kRandomLetters || !randomBytes(random.data(), random.size())) return false;
  char* letters = name.data() + name.size() - kRandomLetters;
  for (std::size_t i = 0; i < kRandomLetters; ++i) {
    letters[i] = kLetters[random[i] % (sizeof kLetters - 1)];
  }
  return true;
}

}  // namespace edgewick::io
