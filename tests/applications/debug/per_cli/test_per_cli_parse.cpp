// The radio tests' counter lines: "<any> <name> <number>" adds the number
// to the named counter ("rssi:" keeps the last); anything else changes
// nothing.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "per_cli/per_cli.h"

namespace {

// Input lines and the totals they must leave. Rows are filled by position and crc_fail stands
// before crc_pass, so 0, 0, 1, 18, 0 means one failure and 18 passes.
struct Case {
  const char* what;
  std::vector<std::string> lines;
  int32_t start_app, tx_dones, crc_fail, crc_pass, rssi;
};

}  // namespace

TEST(PerCliParse, CountersAddUpAndRssiKeepsTheLast) {
  // clang-format off
  const Case cases[] = {
      {"one start", {"ble_per_test: start_app: 1"}, 1, 0, 0, 0, 0},
      {"5 and 7 tx_dones", {"x tx_dones: 5", "x tx_dones: 7"}, 0, 12, 0, 0, 0},
      {"the last rssi", {"x rssi: -40", "x rssi: -47"}, 0, 0, 0, 0, -47},
      {"pass and fail apart", {"x crc_pass_cnt: 9", "x crc_fail_cnt: 1", "x crc_pass_cnt: 9"}, 0, 0, 1, 18, 0},
      {"garbage lines",
       {"", "tx_dones: 5", "no_space", "x tx_dones:", "x tx_dones: five", "x tx_dones: 5x", "x tx_done: 5",
        "x TX_DONES: 5", "917>: ble_per_test", "x tx_dones: 99999999999", "ok"},
       0, 0, 0, 0, 0},
      {"words after the number", {"x tx_dones: 3 more"}, 0, 3, 0, 0, 0},
      {"blanks between words", {"x  tx_dones:  4"}, 0, 4, 0, 0, 0},
      {"a sum stops at the limit", {"x tx_dones: 2147483647", "x tx_dones: 1"}, 0, INT32_MAX, 0, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A new array for each case, reset before the first parse, keeps sums from carrying over.
    PerCliStat stats[PerCliStatCount];
    per_cli_stats_reset(stats);
    // All lines of a case feed the same array: 5 then 7 tx_dones give 12, while rssi -40 then -47
    // leaves -47. The result is ignored here; the next test checks it.
    for (const std::string& line : c.lines) per_cli_parse_msg(stats, line.c_str(), " ");
    // All five counters are compared each time, so a number added to the wrong one fails too.
    EXPECT_EQ(stats[PerCliStatStartApp].value, c.start_app) << c.what;
    EXPECT_EQ(stats[PerCliStatTxDones].value, c.tx_dones) << c.what;
    EXPECT_EQ(stats[PerCliStatCrcFailCnt].value, c.crc_fail) << c.what;
    EXPECT_EQ(stats[PerCliStatCrcPassCnt].value, c.crc_pass) << c.what;
    EXPECT_EQ(stats[PerCliStatRssi].value, c.rssi) << c.what;
  }
}

// The return value separates counter lines from other output.
TEST(PerCliParse, OnlyCounterLinesAreTold) {
  PerCliStat stats[PerCliStatCount];
  per_cli_stats_reset(stats);
  EXPECT_TRUE(per_cli_parse_msg(stats, "wifi_rf_test: rssi: -41", " "));
  EXPECT_FALSE(per_cli_parse_msg(stats, "wifi_rf_test: ok", " "));
  // The name includes the colon, just as the word stands in the input lines.
  EXPECT_STREQ(stats[PerCliStatCrcPassCnt].name, "crc_pass_cnt:");
}
