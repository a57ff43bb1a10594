#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "frame/frame.h"

namespace edgewick {

// Reads comma-separated decimal integers into `fields` the way sscanf reads "%d,%d,..." into
// them: each number may follow white space and carry one sign; each comma must follow its number
// at once; the scan stops at the first character that does not fit, leaving later fields as they
// were; anything after the last field is ignored. Unlike sscanf, a number beyond the 32-bit range
// saturates to INT32_MIN or INT32_MAX. Returns how many fields were stored.
std::size_t scanIntegers(std::string_view text, std::span<std::int32_t> fields);

// The colour text "r,g,b,a" and the width text, scanned as above; fields not reached stay 0.
FrameSettings parseFrameSettings(std::string_view colour, std::string_view width);

}  // namespace edgewick
