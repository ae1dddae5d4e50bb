// The status's uptime text.
#include <gtest/gtest.h>

#include "web_server/http_api/http_api_status.h"

namespace {

// Checks that seconds split into fields of at least two digits, and that days past 99 widen the
// text instead of wrapping.
TEST(HttpApiStatus, UptimeShowsDaysHoursMinutesAndSeconds) {
  EXPECT_EQ(http_api_status_uptime(86400 + 2 * 3600 + 3 * 60 + 4), "01d 02h 03m 04s");
  EXPECT_EQ(http_api_status_uptime(0), "00d 00h 00m 00s");
  EXPECT_EQ(http_api_status_uptime(100 * 86400 + 23 * 3600 + 59 * 60 + 59), "100d 23h 59m 59s");
}

}  // namespace
