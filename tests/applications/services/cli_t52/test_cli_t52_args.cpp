// The argument readers of "date" and "otp program".
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "cli_t52/cli_t52_args.h"

namespace {

struct DateCase {
  const char* text;
  int count;
  bool valid;  // the seven numbers make a date the clock takes
};

TEST(CliDateParse, CountsTheNumbersAsSscanfDoesAndRefusesWhatWouldWrap) {
  // clang-format off
  const DateCase cases[] = {
      {"2025-06-01 12:30:00 7", 7, true},
      {"  2025-06-01   12:30:00\t7 trailing", 7, true},
      {"2025-06-01 12:30:00", 6, false},  // no weekday
      {"2025-06-01", 3, false},
      {"2025/06/01 12:30:00 7", 1, false},
      {"2025- 06-01 12:30:00 7", 7, true},  // a number skips white space before it
      {"2025 -06-01 12:30:00 7", 1, false},  // a '-' of the pattern does not
      {"x", 0, false},
      {"", -1, false},
      {"   ", -1, false},
      {"2025-13-01 12:30:00 1", 7, false},
      {"2025-06-01 24:00:00 1", 7, false},
      {"2025-06-01 12:30:00 8", 7, false},
      {"1999-06-01 12:30:00 1", 7, false},
      // One byte of 257 would be 1, a month the clock takes.
      {"2025-257-01 12:30:00 1", 7, false},
      {"2025-06-01 12:30:00 -1", 7, false},
      {"67561-06-01 12:30:00 1", 7, false},  // 2025 once cut to 16 bits
      {"2025-06-01 12:30:00 99999999999999999999", 7, false},
      {"+2025-06-01 12:30:00 1", 7, true},
  };
  // clang-format on
  for (const DateCase& c : cases) {
    uint32_t fields[kCliDateFieldCount] = {};
    EXPECT_EQ(cli_date_parse(c.text, fields), c.count) << c.text;
    DateTime datetime{};
    EXPECT_EQ(c.count == 7 && cli_date_fields_to_datetime(fields, &datetime), c.valid) << c.text;
  }
}

TEST(CliDateParse, TheFieldsLandInTheirPlaces) {
  uint32_t fields[kCliDateFieldCount] = {};
  ASSERT_EQ(cli_date_parse("2031-12-30 23:58:59 2", fields), 7);
  DateTime t{};
  ASSERT_TRUE(cli_date_fields_to_datetime(fields, &t));
  EXPECT_EQ(t.year, 2031);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 30);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 58);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.weekday, 2);
}

TEST(CliOtpParseData, UpperCaseHexPairsOfOneTo128Bytes) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;  // empty: refused
  };
  const Case cases[] = {
      {"AB", {0xAB}},
      {"0123456789ABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {"ab", {}},
      {"aB", {}},
      {"A", {}},
      {"ABC", {}},
      {"", {}},
      {"G0", {}},
      {"0x12", {}},
      {"12 4", {}},
      {std::string(256, 'F'), std::vector<uint8_t>(128, 0xFF)},
      {std::string(258, 'F'), {}},
  };
  for (const Case& c : cases) {
    uint8_t bytes[kCliOtpDataMax];
    size_t size = 0;
    const bool ok = cli_otp_parse_data(c.text.data(), c.text.size(), bytes, &size);
    EXPECT_EQ(ok, !c.bytes.empty()) << c.text;
    if (ok) {
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), c.bytes) << c.text;
    }
  }
}

}  // namespace
