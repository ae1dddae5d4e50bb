// The soft power-off screen in the whole firmware in virtual time: with the
// slide switch at Off the back display sleeps and the front display plays
// the turn-off animation (a new card has none: its load-error icon); moving
// the switch on wakes the back display.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "firmware_screens.h"
#include "log_line.h"

namespace {

const std::string kLoader = log_line('I', "Loader");

class SoftOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "soft-off-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(SoftOffTest, TheBackDisplaySleepsExactlyWhileTheSwitchStandsAtOff) {
  run_firmware_child(dir_, firmware_build_tables(), [] {
    firmware_pass_welcome();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(ssd1320_model_display_on(host_board_back_display()));
    ASSERT_TRUE(host_coprocessor_switch(2));
    const size_t at = firmware_wait_logged(kLoader + "Starting Software Power Off\r\n", 2000);
    ASSERT_NE(at, std::string::npos);
    kernel_run_for(500);
    EXPECT_FALSE(ssd1320_model_display_on(host_board_back_display()));
    expect_screens_golden(GOLDEN_DIR, "soft-off-front");
    kernel_run_for(3000);
    EXPECT_FALSE(ssd1320_model_display_on(host_board_back_display()));
    EXPECT_FALSE(firmware_logged("App returned", at));

    ASSERT_TRUE(host_coprocessor_switch(3));
    const size_t ended = firmware_wait_logged(kLoader + "App returned: 0\r\n", 1000, at);
    ASSERT_NE(ended, std::string::npos);
    EXPECT_NE(firmware_wait_logged(kLoader + "Starting AppsMenu\r\n", 1000, ended), std::string::npos);
    kernel_run_for(200);
    EXPECT_TRUE(ssd1320_model_display_on(host_board_back_display()));
  });
}

}  // namespace
