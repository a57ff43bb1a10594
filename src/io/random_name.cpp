/*
 * Six bytes, from randomBytes or failing that drawnBytes, each pick one letter to overwrite the
 * name's end; the fallback's atomic count is the only state that calls share.
 */
#include "io/random_name.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "io/platform.h"

namespace edgewick::io {
namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t mixed(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

void drawnBytes(std::array<unsigned char, kRandomLetters>& bytes) {
  static std::atomic<std::uint64_t> count{0};
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The count keeps calls within one clock tick apart; the process id, in the upper half, does so
  // for processes whose counts are equal.
  std::uint64_t value = mixed(static_cast<std::uint64_t>(::getpid()) << 32 ^
                              count.fetch_add(1, std::memory_order_relaxed));
  value = mixed(value ^ static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull ^
                static_cast<std::uint64_t>(now.tv_nsec));
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(value);
    // Rotates the next byte into the low end.
    value = value >> 8 | value << 56;
  }
}

}  // namespace

void varyName(std::string& name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // A shorter name stays unchanged, as the pointer below would start before its first letter.
  if (name.size() < kRandomLetters) return;
  std::array<unsigned char, kRandomLetters> bytes{};
  if (!randomBytes(bytes.data(), bytes.size())) drawnBytes(bytes);
  char* letters = name.data() + name.size() - kRandomLetters;
  for (std::size_t i = 0; i < kRandomLetters; ++i) {
    // The - 1 leaves out the terminating null: byte 255 gives 255 % 62 = 7, 'H'.
    letters[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
  }
}

}  // namespace edgewick::io
