/*
 * Runs the strint parsers over tables of text, base and expected outcome. Each row starts with
 * fresh output and end values, so the loops can see that success sets both and that an error
 * leaves the output alone. Further tests cover a null end pointer, explicit limits passed to
 * strint_to_uint64_internal, and arguments that end in a failed check.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "toolbox/strint/strint.h"

namespace {

// Preloaded into the output; no successful row expects it, so finding it again means nothing was
// written.
constexpr uint32_t kUnchanged = 0xDEADBEEF;
constexpr size_t kNoEnd = SIZE_MAX;

struct Case {
  const char* text;
  uint8_t base;
  StrintParseError error;
  int64_t value;      // meaningful without an error
  size_t end_offset;  // where `end` points, kNoEnd when it must not move
};

}  // namespace

// Base 0 takes the base from the prefix: 0x, 0b, or a leading 0 for octal. So 08 parses the 0,
// stops at the 8, which is no octal digit, and ends at offset 1. With base 36, zz is 35 * 36 + 35
// = 1295. A prefix with no digit after it is an absent number, and a minus is refused even before
// 0.
TEST(StrintTest, Unsigned) {
  for (const Case& c : std::initializer_list<Case>{
           {" 42", 0, StrintParseNoError, 42, 3},
           {"\t\n\v\f\r 7", 10, StrintParseNoError, 7, 7},
           {"0x1F", 0, StrintParseNoError, 31, 4},
           {"0X1f", 0, StrintParseNoError, 31, 4},
           {"0b101", 0, StrintParseNoError, 5, 5},
           {"0B101", 2, StrintParseNoError, 5, 5},
           {"017", 0, StrintParseNoError, 15, 3},
           {"0", 0, StrintParseNoError, 0, 1},
           {"0 5", 10, StrintParseNoError, 0, 1},
           {"08", 0, StrintParseNoError, 0, 1},
           {"+9", 10, StrintParseNoError, 9, 2},
           {"-1", 0, StrintParseSignError, 0, kNoEnd},
           {"-0", 0, StrintParseSignError, 0, kNoEnd},
           {"+-1", 0, StrintParseSignError, 0, kNoEnd},
           {"4294967295", 0, StrintParseNoError, 4294967295, 10},
           {"4294967296", 0, StrintParseOverflowError, 0, kNoEnd},
           {"0xFFFFFFFF", 0, StrintParseNoError, 0xFFFFFFFF, 10},
           {"0x100000000", 0, StrintParseOverflowError, 0, kNoEnd},
           {"x", 0, StrintParseAbsentError, 0, kNoEnd},
           {"", 0, StrintParseAbsentError, 0, kNoEnd},
           {"  ", 10, StrintParseAbsentError, 0, kNoEnd},
           {"0x", 0, StrintParseAbsentError, 0, kNoEnd},
           {"12ab", 10, StrintParseNoError, 12, 2},
           {"12ab", 16, StrintParseNoError, 0x12AB, 4},
           {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
           {"1012", 2, StrintParseNoError, 5, 3},
           // A prefix is skipped whatever the base, which stays as given.
           {"0b12", 16, StrintParseNoError, 0x12, 4},
           {"0x12", 10, StrintParseNoError, 12, 4},
           {"0x12", 16, StrintParseNoError, 0x12, 4},
           {"0b101", 10, StrintParseNoError, 101, 5},
           {"012", 10, StrintParseNoError, 12, 3},
       }) {
    uint32_t out = kUnchanged;
    char* end = nullptr;
    // The unary plus turns the uint8_t base into an int, so it prints as a number and not as a
    // character.
    EXPECT_EQ(strint_to_uint32(c.text, &end, &out, c.base), c.error) << "'" << c.text << "' base " << +c.base;
    if (c.error == StrintParseNoError) {
      EXPECT_EQ(out, static_cast<uint32_t>(c.value)) << "'" << c.text << "'";
      EXPECT_EQ(end, c.text + c.end_offset) << "'" << c.text << "'";
    } else {
      EXPECT_EQ(out, kUnchanged) << "'" << c.text << "'";
      EXPECT_EQ(end, nullptr) << "'" << c.text << "'";
    }
  }
}

// The negative range reaches one further than the positive: 2147483648 overflows, but fits with a
// minus. The sign goes before a prefix, so -0x10 is -16, and spaces are skipped only ahead of the
// sign, so "- 1" has no number.
TEST(StrintTest, Signed) {
  for (const Case& c : std::initializer_list<Case>{
           {"-2147483648", 0, StrintParseNoError, INT32_MIN, 11},
           {"2147483647", 0, StrintParseNoError, INT32_MAX, 10},
           {"2147483648", 0, StrintParseOverflowError, 0, kNoEnd},
           {"-2147483649", 0, StrintParseOverflowError, 0, kNoEnd},
           {"--1", 0, StrintParseSignError, 0, kNoEnd},
           {"-+1", 0, StrintParseSignError, 0, kNoEnd},
           {"-0", 0, StrintParseNoError, 0, 2},
           {"-0x10", 0, StrintParseNoError, -16, 5},
           {" -12 ", 10, StrintParseNoError, -12, 4},
           {"- 1", 10, StrintParseAbsentError, 0, kNoEnd},
       }) {
    int32_t out = static_cast<int32_t>(kUnchanged);
    char* end = nullptr;
    EXPECT_EQ(strint_to_int32(c.text, &end, &out, c.base), c.error) << "'" << c.text << "'";
    if (c.error == StrintParseNoError) {
      EXPECT_EQ(out, c.value) << "'" << c.text << "'";
      EXPECT_EQ(end, c.text + c.end_offset) << "'" << c.text << "'";
    } else {
      EXPECT_EQ(out, static_cast<int32_t>(kUnchanged)) << "'" << c.text << "'";
    }
  }
}

TEST(StrintTest, EndMayBeNull) {
  uint32_t out = 0;
  EXPECT_EQ(strint_to_uint32("77", nullptr, &out, 8), StrintParseNoError);
  // 077 is an octal literal, 63, matching 77 read in base 8.
  EXPECT_EQ(out, 077u);
}

TEST(StrintTest, SmallLimitsStillCatchOverflow) {
  uint64_t value = 0;
  bool negative = false;
  // The last two arguments are the largest magnitudes allowed with and without a minus. With a
  // limit of 5 the very first digit can overflow, so the check can't wait for a second one.
  EXPECT_EQ(strint_to_uint64_internal("9", nullptr, &value, &negative, 10, 0, 5), StrintParseOverflowError);
  EXPECT_EQ(strint_to_uint64_internal("5", nullptr, &value, &negative, 10, 0, 5), StrintParseNoError);
  EXPECT_EQ(value, 5u);
  // The value is a magnitude and the sign comes back separately: -3 gives 3 and true.
  EXPECT_EQ(strint_to_uint64_internal("-3", nullptr, &value, &negative, 10, 3, 0), StrintParseNoError);
  EXPECT_TRUE(negative);
  EXPECT_EQ(value, 3u);
}

using StrintDeathTest = CoreTest;

TEST_F(StrintDeathTest, BadBaseOrNullArgumentsAreFailedChecks) {
  uint32_t out = 0;
  // 1 and 37 lie just outside the range 2 to 36; base 0 is accepted as well.
  EXPECT_EXIT(
      {
        log_to_stderr();
        strint_to_uint32("1", nullptr, &out, 1);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        strint_to_uint32("1", nullptr, &out, 37);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        strint_to_uint32(nullptr, nullptr, &out, 10);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        strint_to_int32("1", nullptr, nullptr, 10);
      },
      testing::ExitedWithCode(86), "kova_check failed");
}
