// The simulator sets the chip up before any firmware runs, with its own
// copies of two of the firmware's values: they must be the firmware's.
#include <gtest/gtest.h>

#include "kova_hal/kova_hal_rtc.h"
#include "sim_boot.h"
#include "sntp/sntp.h"

TEST(SimulatorConstants, TheClocksMarkAndZoneAreTheFirmwares) {
  EXPECT_EQ(kSimRtcMarker, kKovaHalRtcMarker);
  EXPECT_EQ(kSimDefaultZoneMinutes, SNTP_TIMEZONE_DEFAULT_MINUTES);
}
