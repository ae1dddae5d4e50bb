// The non-volatile record and the RTC in backup.bin: what survives a reset
// of the chip, what a lost backup supply clears.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "hal_fixture.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_rtc.h"
#include "soc/host_soc_backup.h"

namespace {

// Checks what the chip's backup domain keeps through a restart: the non-volatile record and the
// RTC calendar, both held in backup.bin. A test changes state through HAL calls inside
// run_thread(), restarts with boot() or start(), then compares what the HAL, the registers or the
// file show. boot() alone restarts the chip, while start() goes on to init the clock, the record
// and the RTC. The marker register decides whether that RTC init keeps the running date or writes
// the default one, and the factory-clock fixtures supply marker and time together.
class BackupTest : public HalTest {
 protected:
  // A start as the firmware makes it, up to the RTC.
  void start() {
    boot();
    run_thread([] {
      kova_hal_clock_init();
      kova_hal_nvm_init();
      kova_hal_rtc_init();
    });
  }
  DateTime now() {
    DateTime dt{};
    // The thread fills the local dt by reference, so this relies on run_thread() returning only
    // once the thread is done.
    run_thread([&] { kova_hal_rtc_get_datetime(&dt); });
    return dt;
  }
  void set(DateTime dt) {
    run_thread([&] { kova_hal_rtc_set_datetime(&dt); });
  }
  static bool same(const DateTime& a, const DateTime& b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.day == b.day && a.month == b.month &&
           a.year == b.year && a.weekday == b.weekday;
  }
  bool backup_holds(const std::vector<uint8_t>& bytes) const {
    std::vector<uint8_t> file = read_file("backup.bin");
    // Matches at any offset, so the record's position in the file is not part of the check.
    return std::search(file.begin(), file.end(), bytes.begin(), bytes.end()) != file.end();
  }
  static uint32_t marker() { return host_chip_read(&host_chip_tamp, HostTampBkp0r); }
};

// Fields run hour, minute, second, day, month, year, weekday. Weekdays count from Monday as 1, so
// Wednesday 1 January 2025 has 3.
constexpr DateTime kDefault{0, 0, 0, 1, 1, 2025, 3};

}  // namespace

TEST_F(BackupTest, BootModeAndDebugFlagSurviveAReset) {
  start();
  run_thread([] {
    EXPECT_EQ(kova_hal_nvm_get_boot_mode(), KovaHalNvmBootModeNormal);
    kova_hal_nvm_set_boot_mode(KovaHalNvmBootModeUpdate);
    kova_hal_nvm_set_flag(KovaHalNvmFlagDebug);
  });
  // The record in its stored form: magic, version 1, flags 1, boot mode 1.
  EXPECT_TRUE(backup_holds({0x05, 0x00, 0x0B, 0xB0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  // Only boot() runs here, not the init calls of start(): the record must already be readable and
  // the debug bits already set by the boot itself.
  boot();
  EXPECT_EQ(kova_hal_nvm_get_boot_mode(), KovaHalNvmBootModeUpdate);
  EXPECT_TRUE(kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug));
  // The debug switch keeps the debug link in low-power modes.
  EXPECT_EQ(host_chip_read(&host_chip_dbgmcu, HostDbgmcuCr) & (kDbgmcuCrDbgStop | kDbgmcuCrDbgStandby),
            kDbgmcuCrDbgStop | kDbgmcuCrDbgStandby);
  run_thread([] { kova_hal_nvm_reset_flag(KovaHalNvmFlagDebug); });
  boot();
  EXPECT_FALSE(kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug));
  EXPECT_EQ(host_chip_read(&host_chip_dbgmcu, HostDbgmcuCr) & kDbgmcuCrDbgStop, 0u);
}

TEST_F(BackupTest, RecordOfAnotherVersionStartsFresh) {
  start();
  run_thread([] {
    // Both values differ from those of a fresh record, otherwise the checks after the boot would
    // pass even if the old record were kept.
    kova_hal_nvm_set_boot_mode(KovaHalNvmBootModeUpdate);
    kova_hal_nvm_set_flag(KovaHalNvmFlagDetailedFilename);
  });
  // Writes straight into the backup SRAM, past the setters, and leaves the magic intact so that
  // the version alone makes the record unacceptable.
  reinterpret_cast<volatile NvmData*>(host_chip_backup_sram())->header.version = 2;
  boot();
  EXPECT_EQ(kova_hal_nvm_get_boot_mode(), KovaHalNvmBootModeNormal);
  EXPECT_FALSE(kova_hal_nvm_is_flag_set(KovaHalNvmFlagDetailedFilename));
  EXPECT_TRUE(backup_holds({0x05, 0x00, 0x0B, 0xB0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BackupTest, ClockWithoutMarkerStartsAtTheDefaultDate) {
  start();
  EXPECT_TRUE(same(now(), kDefault));
  EXPECT_EQ(marker(), kKovaHalRtcMarker);
  uint32_t stamp = 0;
  run_thread([&] { stamp = kova_hal_rtc_get_timestamp(); });
  // Midnight on 1 January 2025 as Unix time, so the calendar is converted as if it were UTC, with
  // no zone offset.
  EXPECT_EQ(stamp, 1735689600u);
}

TEST_F(BackupTest, CalendarCountsInBcdAcrossItsLimits) {
  start();
  struct Case {
    DateTime set;
    uint64_t run_ms;
    DateTime read;
  };
  // The rows cover the highest value of each field, the step into a leap day and the step out of
  // it. In the second, 23:59:58 plus 3 s gives 00:00:01 on 29 February, and the weekday moves on
  // from 3 to 4.
  const Case cases[] = {
      {{23, 59, 59, 31, 12, 2099, 4}, 0, {23, 59, 59, 31, 12, 2099, 4}},
      {{23, 59, 58, 28, 2, 2024, 3}, 3000, {0, 0, 1, 29, 2, 2024, 4}},
      {{23, 59, 59, 29, 2, 2024, 4}, 1000, {0, 0, 0, 1, 3, 2024, 5}},
      {{12, 34, 56, 15, 7, 2031, 2}, 0, {12, 34, 56, 15, 7, 2031, 2}},
  };
  for (const Case& c : cases) {
    set(c.set);
    kernel_run_for(c.run_ms);
    DateTime got = now();
    EXPECT_TRUE(same(got, c.read)) << int(got.year) << "-" << int(got.month) << "-" << int(got.day) << " "
                                   << int(got.hour) << ":" << int(got.minute) << ":" << int(got.second) << " wd "
                                   << int(got.weekday);
  }
}

TEST_F(BackupTest, ClockRunsOnAcrossAReset) {
  start();
  set({23, 59, 58, 28, 2, 2024, 3});
  kernel_run_for(5000);
  EXPECT_TRUE(same(now(), {0, 0, 3, 29, 2, 2024, 4}));
  start();  // the marker is there: the date is kept
  EXPECT_TRUE(same(now(), {0, 0, 3, 29, 2, 2024, 4}));
}

TEST_F(BackupTest, RemovingBackupBinIsALossOfBackupPower) {
  start();
  set({10, 0, 0, 1, 6, 2030, 6});
  run_thread([] { kova_hal_nvm_set_boot_mode(KovaHalNvmBootModeUpdate); });
  // The file goes while the chip still runs, so the next boot must take its state from the missing
  // file and not from memory. Boot mode and date were both moved off their defaults first, which
  // makes the loss visible.
  std::filesystem::remove(path("backup.bin"));
  start();
  EXPECT_EQ(kova_hal_nvm_get_boot_mode(), KovaHalNvmBootModeNormal);
  EXPECT_TRUE(same(now(), kDefault));
  EXPECT_EQ(marker(), kKovaHalRtcMarker);
  EXPECT_TRUE(std::filesystem::exists(path("backup.bin")));
}

TEST_F(BackupTest, DatesTheCalendarCannotHoldCrash) {
  start();
  // The statement runs in a child process, so the crash leaves this test's own chip alone. 2100 is
  // one year past the last one the calendar test accepts.
  EXPECT_EXIT(
      {
        log_to_stderr();
        set({0, 0, 0, 1, 1, 2100, 5});
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

// A clock left for more than a week (over 2^64 ns at 32,768 ticks a second)
// runs on by all of it.
TEST_F(BackupTest, ClockRunsOnAcrossWeeks) {
  start();
  set({12, 0, 0, 1, 3, 2030, 5});
  // Multiplying nanoseconds by 32,768 passes 2^64 after about 6.5 days, so 8 days is beyond it.
  // The extra 1000 ms shows that the seconds are not lost either.
  kernel_run_for(8ull * 86'400'000 + 1000);
  EXPECT_TRUE(same(now(), {12, 0, 1, 9, 3, 2030, 6}));
}

namespace {

// A new folder as the simulator makes it for a user's run.
class FactoryClockTest : public BackupTest {
 protected:
  // The base settings go first so that these win. Without the marker, the RTC init would replace
  // the factory time with the default date.
  void chip_config(HostChipConfig* chip) override {
    BackupTest::chip_config(chip);
    chip->factory_clock = true;
    chip->factory_rtc_marker = kKovaHalRtcMarker;
  }
};

// Shifts Unix time to the RTC's epoch: 10,957 days from 1970 to 2000, times 86,400 s.
int64_t computer_seconds_since_2000() { return static_cast<int64_t>(std::time(nullptr)) - 946'684'800; }

}  // namespace

TEST_F(FactoryClockTest, ANewClockShowsTheComputersTimeAndASavedOneIsKept) {
  start();
  EXPECT_EQ(marker(), kKovaHalRtcMarker);
  EXPECT_NEAR(static_cast<double>(host_chip_rtc_seconds()), static_cast<double>(computer_seconds_since_2000()), 60);
  uint32_t stamp = 0;
  run_thread([&] { stamp = kova_hal_rtc_get_timestamp(); });
  EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(std::time(nullptr)), 60);
  // A clock the folder saved is not set again.
  set({10, 0, 0, 1, 6, 2030, 6});
  // The factory settings still apply at this second start, but the saved clock takes precedence
  // over them.
  start();
  EXPECT_TRUE(same(now(), {10, 0, 0, 1, 6, 2030, 6}));
}

// The RTC keeps local time: a factory in a zone east of UTC sets it ahead.
class FactoryClockInAZoneTest : public FactoryClockTest {
 protected:
  void chip_config(HostChipConfig* chip) override {
    FactoryClockTest::chip_config(chip);
    chip->factory_clock_offset_s = 4 * 3600;
  }
};

TEST_F(FactoryClockInAZoneTest, ANewClockShowsTheComputersTimeInTheZone) {
  start();
  // The 14,400 s are the fixture's 4 hours. A 60 s tolerance is far smaller, so a dropped offset
  // would fail.
  EXPECT_NEAR(static_cast<double>(host_chip_rtc_seconds()), static_cast<double>(computer_seconds_since_2000() + 14'400),
              60);
}
