#include "cli/settings_scan.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdio>
#include <string>

namespace edgewick {
namespace {

// Texts whose numbers all fit in 32 bits: the scan must agree with the C library's sscanf.
const char* const kLibcTexts[] = {
    "255,0,0",                 // alpha not reached: stays 0
    "10,20,30,40",             // all four
    "10, 20, 30, 40",          // white space after a comma is skipped by the next number
    "10 ,20,30,40",            // white space before a comma ends the scan
    "abc",                     // no digits: nothing stored
    "",                        //
    "x",                       //
    "3px",                     // trailing text ignored
    "0x10",                    // no hexadecimal: 0, then the scan stops at the x
    "-5,+6,-0,+0",             // signs
    "- 5",                     // a sign must be followed by digits
    "+",                       //
    "1,,2",                    // an empty field ends the scan
    "1,2,3,4,5,6",             // anything after the fourth number is ignored
    "\t\n\v\f\r 7",            // every C white-space character
    "007,0008",                // leading zeros are decimal, not octal
    "2147483647,-2147483648",  // the 32-bit limits themselves
    "1,2,",                    //
    ",1",                      //
};

TEST(SettingsScan, MatchesSscanfOnInRangeNumbers) {
  for (const char* text : kLibcTexts) {
    std::array<std::int32_t, 4> expected{};
    std::sscanf(text, "%d,%d,%d,%d", &expected[0], &expected[1], &expected[2], &expected[3]);
    int expectedWidth = 0;
    std::sscanf(text, "%d", &expectedWidth);

    const FrameSettings settings = parseFrameSettings(text, text);
    EXPECT_EQ((std::array{settings.red, settings.green, settings.blue, settings.alpha}), expected)
        << "colour text \"" << text << "\"";
    EXPECT_EQ(settings.width, expectedWidth) << "width text \"" << text << "\"";
  }
}

TEST(SettingsScan, SaturatesBeyondThirtyTwoBits) {
  struct Case {
    const char* text;
    std::size_t stored;
    std::array<std::int32_t, 4> expected;
  };
  const Case cases[] = {
      {"2147483648", 1, {INT32_MAX, 0, 0, 0}},
      {"-2147483649", 1, {INT32_MIN, 0, 0, 0}},
      {"99999999999999999999999999,1,-99999999999999999999,2", 4, {INT32_MAX, 1, INT32_MIN, 2}},
      {"0000000000000000000042,1", 2, {42, 1, 0, 0}},  // many digits, small value
  };
  for (const Case& c : cases) {
    std::array<std::int32_t, 4> fields{};
    EXPECT_EQ(scanIntegers(c.text, fields), c.stored) << c.text;
    EXPECT_EQ(fields, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace edgewick
