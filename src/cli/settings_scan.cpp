#include "cli/settings_scan.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace edgewick {
namespace {

// White space as the C locale's isspace() has it.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One "%d" conversion starting at `position`; on success `position` moves past the digits.
std::optional<std::int32_t> scanOne(std::string_view text, std::size_t& position) {
  std::size_t at = position;
  while (at < text.size() && isSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  if (at >= text.size() || !isDigit(text[at])) return std::nullopt;

  // The magnitude is kept in 64 bits and capped just past the 32-bit range, so it never overflows.
  constexpr std::int64_t kCap = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; at < text.size() && isDigit(text[at]); ++at) {
    magnitude = std::min(magnitude * 10 + (text[at] - '0'), kCap);
  }
  position = at;
  const std::int64_t value = negative ? -magnitude : magnitude;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::size_t scanIntegers(std::string_view text, std::span<std::int32_t> fields) {
  std::size_t position = 0;
  std::size_t stored = 0;
  for (std::int32_t& field : fields) {
    if (stored > 0) {
      if (position >= text.size() || text[position] != ',') break;
      ++position;
    }
    const std::optional<std::int32_t> value = scanOne(text, position);
    if (!value) break;
    field = *value;
    ++stored;
  }
  return stored;
}

FrameSettings parseFrameSettings(std::string_view colour, std::string_view width) {
  FrameSettings settings;
  std::array<std::int32_t, 4> components{};
  scanIntegers(colour, components);
  settings.red = components[0];
  settings.green = components[1];
  settings.blue = components[2];
  settings.alpha = components[3];
  scanIntegers(width, std::span{&settings.width, 1});
  return settings;
}

}  // namespace edgewick
