/*
 * Checks that a 24-bit number with red in its top byte is split into the right Color channels, and
 * that a larger number ends the process.
 */
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "toolbox/color/color.h"

// In memory blue comes first, the reverse of the number: 0x123456 is stored as 56 34 12.
static_assert(sizeof(Color) == 3 && offsetof(Color, b) == 0 && offsetof(Color, g) == 1 && offsetof(Color, r) == 2);
static_assert(sizeof(ColorHsv) == 3 && offsetof(ColorHsv, h) == 0 && offsetof(ColorHsv, v) == 2);

TEST(ColorTest, HexToRgb) {
  struct Case {
    uint32_t hex;
    uint8_t r, g, b;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0x000000, 0, 0, 0},
           {0xFFFFFF, 255, 255, 255},
           {0x123456, 0x12, 0x34, 0x56},
           {0xFF0000, 255, 0, 0},
           {0x0000FF, 0, 0, 255},
       }) {
    Color color = color_hex_to_rgb(c.hex);
    EXPECT_EQ(color.r, c.r) << std::hex << c.hex;
    EXPECT_EQ(color.g, c.g) << std::hex << c.hex;
    EXPECT_EQ(color.b, c.b) << std::hex << c.hex;
  }
}

using ColorDeathTest = CoreTest;

TEST_F(ColorDeathTest, MoreThan24BitsIsAFailedCheck) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        color_hex_to_rgb(0x1000000);
      },
      testing::ExitedWithCode(86), "kova_check failed");
}
