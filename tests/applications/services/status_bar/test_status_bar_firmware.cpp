// The whole firmware on the simulator: the status bar runs at every boot,
// in both time modes; on a card without its icons (a new card comes with
// them; here they are taken off), it logs each missing one and goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "firmware_child.h"
#include "run_command.h"

namespace {

class StatusBarFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "status-bar-firmware-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(StatusBarFirmwareTest, TheStatusBarRunsAtEveryBootWithoutItsIcons) {
  std::string removes;
  for (const char* icon : {"ble_6x8", "wifi_8x8", "sound_on_8x8", "sound_off_8x8", "usb_8x12", "battery_8x18",
                           "battery_charging_4x7", "battery_error_2x9"}) {
    removes += std::string("storage remove /ext/apps_assets/status_bar/images/") + icon + ".bin\\n";
  }
  CommandResult removed = run_command("printf '" + removes + "' | " + std::string(TAVOBAR_SIM) + " --data " + dir_ +
                                          " --virtual-time --console stdio --no-view 2>&1",
                                      false);
  ASSERT_EQ(removed.status, 0) << removed.output;
  ASSERT_EQ(removed.output.find("Storage error"), std::string::npos) << removed.output;
  for (bool virtual_time : {true, false}) {
    const char* mode = virtual_time ? "--virtual-time --run-for 4000" : "--run-for 5000";
    CommandResult run = run_command("printf '@3500 top\\n' | " + std::string(TAVOBAR_SIM) + " --data " + dir_ + " " +
                                        mode + " --console stdio --log-level warn 2>&1",
                                    false);
    EXPECT_EQ(run.status, 0) << mode << "\n" << run.output;
    // Its row in "top": the application id, the thread, any state, priority 16.
    EXPECT_TRUE(std::regex_search(run.output, std::regex("status_bar +StatusBarSrv +[A-Za-z]+ +16 ")))
        << mode << "\n" << run.output;
    if (!virtual_time) continue;  // in clock time the bar may still wait for the GUI at the "top"
    EXPECT_NE(run.output.find("[W][StatusBar] \033[0mNo icon /ext/apps_assets/status_bar/images/battery_8x18.bin"),
              std::string::npos)
        << mode;
  }
}

}  // namespace
