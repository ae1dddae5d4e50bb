// The supervisor's warnings in the whole firmware in virtual time, each
// raised and cleared by the model behind it: the memory card pulled and
// put back, the co-processor hung and back, the battery drained. What both
// display models show is compared with golden frames (golden/, written
// anew with TAVO_UPDATE_GOLDEN=1).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "board/bq25798_model.h"
#include "board/host_board.h"
#include "board/sd_card.h"
#include "firmware_applications_t52/applications.h"
#include "firmware_child.h"
#include "firmware_screens.h"
#include "log_line.h"
#include "run_command.h"

namespace {

bool blank(const std::string& s) { return s.find_first_not_of("0\n") == std::string::npos; }

void expect_golden(const std::string& name) { expect_screens_golden(GOLDEN_DIR, name); }

const std::string kTag = log_line("Supervisor");

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "supervisor-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
    if (HasFatalFailure()) return;
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  void run(
      const std::function<void()>& body, const std::function<void()>& before_boot = [] {}, int expected_status = 0) {
    static const LoaderTables tables{nullptr, 0, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT, ""};
    static std::string log_path;
    log_path = dir_ + "/firmware.log";
    run_firmware_child(
        dir_, &tables,
        [&] {
          // The log goes to a file when the firmware ends the run itself.
          host_chip_set_end_hook([] { std::ofstream(log_path) << firmware_log(); });
          body();
          if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", firmware_log().c_str());
        },
        before_boot, expected_status);
  }
  std::string log_file() const { return firmware_read_file(dir_ + "/firmware.log"); }
  std::string dir_;
};

// A card that does not answer is started again every second; only the
// third failure in a row offers to format, and nothing is formatted
// without Ok. Put back, the card mounts and the warning goes.
TEST_F(SupervisorTest, APulledCardIsConfirmedShownAndClearedWhenPutBack) {
  run(
      [] {
        ASSERT_TRUE(firmware_run_until_logged("[W]" + kTag + "Card check failed, checking again\r\n", 5000));
        kernel_run_for(1500);
        EXPECT_TRUE(blank(firmware_screens())) << "offered before the failure was confirmed";
        ASSERT_TRUE(firmware_run_until_logged("[E]" + kTag + "No partitions found\r\n", 3000));
        kernel_run_for(200);
        expect_golden("card-pulled");
        kernel_run_for(5000);
        EXPECT_FALSE(firmware_logged("Creating filesystem"));
        host_sd_card_set_inserted(true);
        ASSERT_TRUE(firmware_run_until_logged("[I]" + kTag + "All partitions are OK\r\n", 3000));
        kernel_run_for(200);
        EXPECT_TRUE(blank(firmware_screens()));
      },
      [] { host_sd_card_set_inserted(false); });
}

TEST_F(SupervisorTest, AHungCoprocessorShowsTheLinkWarningUntilItAnswersAgain) {
  run([] {
    ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_in_sync(); }, 5000));
    kernel_run_for(500);
    host_coprocessor_set_silent(true);
    host_coprocessor_request_resync();
    ASSERT_TRUE(firmware_run_until_logged("[E]" + kTag + "Intercom error received: ", 5000));
    kernel_run_for(200);
    expect_golden("link-error");
    host_coprocessor_set_silent(false);
    host_coprocessor_request_resync();
    ASSERT_TRUE(firmware_run_until_logged("[I]" + kTag + "Intercom in sync again\r\n", 10000));
    kernel_run_for(200);
    EXPECT_TRUE(blank(firmware_screens()));
  });
}

void drained_battery() {
  Bq25798Supply supply;
  supply.usb_present = false;
  supply.charge_permille = 30;
  host_board_set_power(supply, true, UsbPdSourceConfig{});
}

// The count-down ends in the power service's power-off: the charger cuts
// the power and the run ends with its status.
TEST_F(SupervisorTest, ACriticalBatteryCountsDownAndPowersOff) {
  run(
      [] {
        ASSERT_TRUE(firmware_run_until_logged("[I]" + kTag + "Battery critical warning received\r\n", 5000));
        kernel_run_for(200);
        expect_golden("battery-critical-30");
        kernel_run_for(1000);
        expect_golden("battery-critical-29");
        kernel_run_for(60'000);
        ADD_FAILURE() << "the power stayed on";
      },
      drained_battery, kHostExitPowerOff);
  const std::string log = log_file();
  const size_t critical = log.find("Battery critical warning received");
  // The log port may still hold the end of the line when the power goes.
  const size_t reached = log.find("[I]" + kTag + "Battery critical timeout");
  ASSERT_NE(critical, std::string::npos) << log;
  ASSERT_NE(reached, std::string::npos) << log;
  // 30 ticks of a second after the warning.
  const unsigned long start_ms = std::stoul(log.substr(log.rfind('\n', critical) + 1));
  const unsigned long end_ms = std::stoul(log.substr(log.rfind('\n', reached) + 1));
  EXPECT_GE(end_ms - start_ms, 30'000u);
  EXPECT_LE(end_ms - start_ms, 30'100u);
}

// A hot battery on USB does not charge, so it stays critical while USB
// refuses the power-off: the count stays at 0 (never a wrapped number) and
// every second tries again.
TEST_F(SupervisorTest, APowerOffRefusedKeepsTheCountAtZero) {
  run(
      [] {
        ASSERT_TRUE(firmware_run_until_logged("[I]" + kTag + "Battery critical warning received\r\n", 5000));
        bq25798_model_set_battery_fault(host_board_charger(), Bq25798BatteryFaultHot);
        host_board_set_usb(true);
        ASSERT_TRUE(firmware_run_until_logged("[E]" + kTag + "Power off failed\r\n", 35'000));
        kernel_run_for(200);
        expect_golden("battery-critical-0");
        kernel_run_for(3000);
        expect_golden("battery-critical-0");
        size_t failures = 0;
        for (size_t at = 0; (at = firmware_log().find("Power off failed", at)) != std::string::npos; ++at) ++failures;
        EXPECT_GE(failures, 4u);
      },
      drained_battery);
}

// With the USB cable plugged in the battery charges, is Normal again, and
// the warning and its count end.
TEST_F(SupervisorTest, ChargingClearsTheCriticalWarning) {
  run(
      [] {
        ASSERT_TRUE(firmware_run_until_logged("[I]" + kTag + "Battery critical warning received\r\n", 5000));
        kernel_run_for(3000);
        host_board_set_usb(true);
        ASSERT_TRUE(firmware_run_until_logged("[I]" + kTag + "Clearing battery critical warning\r\n", 5000));
        kernel_run_for(200);
        EXPECT_TRUE(blank(firmware_screens()));
        kernel_run_for(30'000);
        EXPECT_FALSE(firmware_logged("Battery critical timeout reached"));
      },
      drained_battery);
}

// A low battery is shown for 5 seconds, even while it stays low.
TEST_F(SupervisorTest, ALowBatteryWarningGoesAfterFiveSeconds) {
  run(
      [] {
        ASSERT_TRUE(firmware_run_until_logged("[I]" + kTag + "Battery low warning received\r\n", 5000));
        const uint64_t shown_ms = firmware_now_ms();
        kernel_run_for(200);
        expect_golden("battery-low");
        ASSERT_TRUE(firmware_run_until_logged("[I]" + kTag + "Clearing battery low warning\r\n", 6000));
        EXPECT_GE(firmware_now_ms() - shown_ms, 4900u);
        kernel_run_for(200);
        EXPECT_TRUE(blank(firmware_screens()));
      },
      [] {
        Bq25798Supply supply;
        supply.usb_present = false;
        supply.charge_permille = 120;
        host_board_set_power(supply, true, UsbPdSourceConfig{});
      });
}

}  // namespace
