// The brightness query's values.
#include <gtest/gtest.h>

#include "web_server/http_api/http_api_display.h"

namespace {

// Runs the brightness parser over a table: "auto" gives 255, which no percentage can be, and plain
// digits give 0 to 100, leading zeros allowed, so "0100" is 100 while "+5" and "5x" are refused.
TEST(HttpApiDisplay, ABrightnessIsAutoOrAWholePercentage) {
  const struct {
    const char* text;
    bool ok;
    uint8_t value;
    // clang-format off
  } cases[] = {
      {"auto", true, 255}, {"0", true, 0}, {"100", true, 100}, {"0100", true, 100}, {"7", true, 7},
      {"101", false, 0},   {"1000", false, 0}, {"", false, 0}, {"-1", false, 0},   {"+5", false, 0},
      {" 5", false, 0},    {"5x", false, 0}, {"AUTO", false, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    uint8_t value = 0;
    EXPECT_EQ(api_display_parse_brightness(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
