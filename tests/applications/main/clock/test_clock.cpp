// The clock in the whole firmware in virtual time: the real-time clock's
// time and date on both displays, refreshed twice a second, across
// midnight into a new year; Short Back ends it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "datetime/datetime.h"
#include "firmware_child.h"
#include "firmware_screens.h"
#include "kova_hal/kova_hal_rtc.h"
#include "log_line.h"
#include "soc/host_soc_backup.h"

namespace {

constexpr int64_t kSecondsFrom1970To2000 = 946684800;

// Filled by the start hook in the firmware's thread; fixed memory, so the
// controller reads it without touching the firmware's heap.
char g_nine_o_five[64];

// A start hook: the text of 9:05:03 on 14 December 2026, then the clock set
// two seconds before the new year.
void set_the_clock() {
  DateTime morning{9, 5, 3, 14, 12, 2026, 1};
  kova_hal_rtc_set_datetime(&morning);
  KovaString* text = kova_string_alloc();
  clock_get_time_string(text);
  std::strncpy(g_nine_o_five, kova_string_get_cstr(text), sizeof(g_nine_o_five) - 1);
  kova_string_free(text);
  DateTime new_years_eve{23, 59, 58, 31, 12, 2026, 4};
  kova_hal_rtc_set_datetime(&new_years_eve);
}

int64_t rtc_seconds_of(DateTime datetime) {
  return int64_t(datetime_datetime_to_timestamp(&datetime)) - kSecondsFrom1970To2000;
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "clock-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(ClockTest, ShowsTheClocksTimeTwiceASecondAcrossMidnightUntilBack) {
  run_firmware_child(dir_, firmware_build_tables({set_the_clock}, "clock"), [] {
    ASSERT_TRUE(
        firmware_run_until([] { return firmware_logged(log_line('I', "Loader", "Starting Clock\r\n")); }, 5000));
    EXPECT_STREQ(g_nine_o_five, "   09:05:03\n14-12-2026");

    // Every change of the clock's second shows within one refresh (500 ms,
    // and a frame to draw it), and the screens change only then.
    const int64_t last_second = rtc_seconds_of({23, 59, 59, 31, 12, 2026, 4});
    ASSERT_TRUE(firmware_run_until([&] { return host_chip_rtc_seconds() == last_second; }, 3000));
    kernel_run_for(600);
    expect_screens_golden(GOLDEN_DIR, "clock-2026-12-31-23-59-59");

    // Each display on its own: they are drawn in frames of their own, and
    // the matrix shows a new frame over a few row scans.
    auto note_change = [](const std::string& now, std::string& last, std::vector<uint64_t>& changes) {
      if (now == last) return;
      last = now;
      if (changes.empty() || firmware_now_ms() > changes.back() + 50) changes.push_back(firmware_now_ms());
    };
    std::vector<uint64_t> ticks, front_changes, back_changes;
    int64_t second = host_chip_rtc_seconds();
    std::string front = firmware_front_text(), back = firmware_back_text();
    for (uint64_t t = 0; t < 3000; t += 4) {
      kernel_run_for(4);
      if (host_chip_rtc_seconds() != second) {
        second = host_chip_rtc_seconds();
        ticks.push_back(firmware_now_ms());
      }
      note_change(firmware_front_text(), front, front_changes);
      note_change(firmware_back_text(), back, back_changes);
    }
    ASSERT_GE(ticks.size(), 3u);
    auto list = [](const std::vector<uint64_t>& v) {
      std::string out;
      for (uint64_t t : v) out += std::to_string(t) + " ";
      return out;
    };
    SCOPED_TRACE("seconds at " + list(ticks) + "; front at " + list(front_changes) + "; back at " + list(back_changes));
    for (const std::vector<uint64_t>* changes : {&front_changes, &back_changes}) {
      // The last second may end the watch before its refresh.
      ASSERT_GE(changes->size() + 1, ticks.size());
      ASSERT_LE(changes->size(), ticks.size());
      for (size_t i = 0; i < changes->size(); ++i) {
        EXPECT_GE((*changes)[i], ticks[i]);
        EXPECT_LE((*changes)[i], ticks[i] + 540) << "second " << i << " shown late";
      }
    }

    const int64_t new_year = rtc_seconds_of({0, 0, 4, 1, 1, 2027, 5});
    ASSERT_TRUE(firmware_run_until([&] { return host_chip_rtc_seconds() == new_year; }, 5000));
    kernel_run_for(600);
    expect_screens_golden(GOLDEN_DIR, "clock-2027-01-01-00-00-04");

    EXPECT_FALSE(firmware_logged("App returned"));
    ASSERT_TRUE(host_coprocessor_button_click(HostCoprocessorButtonBack));
    EXPECT_TRUE(
        firmware_run_until([] { return firmware_logged(log_line('I', "Loader", "App returned: 0\r\n")); }, 1000));
  });
}

}  // namespace
