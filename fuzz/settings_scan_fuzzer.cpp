// The settings scan agrees with the C library's sscanf on every text whose numbers fit in 32 bits.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/settings_scan.h"

namespace {

// sscanf is undefined beyond the int range; ten digits in a row may be there.
bool mayOverflow(const std::string& text) {
  int run = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 10) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* chars = reinterpret_cast<const char*>(data);
  const std::string text(chars, size == 0 ? 0 : strnlen(chars, size));
  if (mayOverflow(text)) {
    std::array<std::int32_t, 4> fields{};
    edgewick::scanIntegers(text, fields);  // must merely be well defined
    return 0;
  }
  // Fields that are not reached must keep what they held, whatever it was.
  constexpr std::int32_t kUntouched = 0x5A5A5A5A;
  std::array<int, 4> expected;
  expected.fill(kUntouched);
  const int matched = std::sscanf(text.c_str(), "%d,%d,%d,%d", &expected[0], &expected[1],
                                  &expected[2], &expected[3]);
  std::array<std::int32_t, 4> actual;
  actual.fill(kUntouched);
  const std::size_t stored = edgewick::scanIntegers(text, actual);
  if (stored != static_cast<std::size_t>(matched < 0 ? 0 : matched)) __builtin_trap();
  for (std::size_t i = 0; i < 4; ++i) {
    if (actual[i] != expected[i]) __builtin_trap();
  }
  return 0;
}
