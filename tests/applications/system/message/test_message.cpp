// The message screen in the whole firmware in virtual time: "Hello There"
// without arguments, the desktop's reason when an application cannot be
// started, Back to leave it, and the switch replacing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "firmware_applications_t52/applications.h"
#include "firmware_screens.h"
#include "log_line.h"

namespace {

const std::string kLoader = log_line('I', "Loader");

// The build's tables without the Status position's application, so that
// the desktop meets one it cannot start; "message" starts at boot.
const LoaderTables* tables_without_custom() {
  static std::vector<TessandInternalApplication> apps;
  apps.clear();
  for (size_t i = 0; i < TESSAND_APPS_COUNT; ++i) {
    if (std::string(TESSAND_APPS[i].appid) != "custom") apps.push_back(TESSAND_APPS[i]);
  }
  static LoaderAppTable tables[4];
  tables[0] = {TESSAND_SETTINGS_APPS, TESSAND_SETTINGS_APPS_COUNT};
  tables[1] = {TESSAND_SYSTEM_APPS, TESSAND_SYSTEM_APPS_COUNT};
  tables[2] = {TESSAND_DEBUG_APPS, TESSAND_DEBUG_APPS_COUNT};
  tables[3] = {apps.data(), apps.size()};
  static LoaderTables loader_tables;
  loader_tables = LoaderTables{tables, 4, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT, "message"};
  return &loader_tables;
}

class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "message-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(MessageTest, ShowsItsTextUntilBackAndGivesWayToTheSwitch) {
  // Started by the loader itself, without arguments.
  run_firmware_child(dir_, tables_without_custom(), [] {
    const size_t at = firmware_wait_logged(kLoader + "Starting Message\r\n", 5000);
    ASSERT_NE(at, std::string::npos);
    kernel_run_for(300);
    expect_screens_golden(GOLDEN_DIR, "hello-there");
    // Other keys leave it be; while the loader's own start runs, the
    // desktop only notes the switch's position: Status, whose application
    // ("custom") these tables lack.
    ASSERT_TRUE(host_coprocessor_button_click(HostCoprocessorButtonOk));
    ASSERT_TRUE(host_coprocessor_switch(1));
    kernel_run_for(400);
    EXPECT_FALSE(firmware_logged("App returned", at));

    // Back ends it; the switch's application follows, which is missing, so
    // the desktop shows why on the message screen again.
    ASSERT_TRUE(host_coprocessor_button_click(HostCoprocessorButtonBack));
    const size_t ended = firmware_wait_logged(kLoader + "App returned: 0\r\n", 1000, at);
    ASSERT_NE(ended, std::string::npos);
    const size_t again = firmware_wait_logged(kLoader + "Starting Message\r\n", 1000, ended);
    ASSERT_NE(again, std::string::npos);
    EXPECT_TRUE(firmware_logged("Application \"custom\" not found", ended));
    // Once the desktop's wipe has uncovered it: the back wraps the whole
    // reason; the front, too narrow for it, scrolls it round.
    // The front of a long reason never rests; the back does.
    ASSERT_TRUE(firmware_run_until_screens_still(100, 2000, firmware_back_text));
    expect_screens_golden(GOLDEN_DIR, "custom-not-found");
    const std::string front = firmware_front_text();
    kernel_run_for(1000);
    EXPECT_NE(firmware_front_text(), front);

    // The switch replaces it like any other application.
    ASSERT_TRUE(host_coprocessor_switch(3));
    const size_t replaced = firmware_wait_logged(kLoader + "App returned: 0\r\n", 1000, again);
    ASSERT_NE(replaced, std::string::npos);
    EXPECT_NE(firmware_wait_logged(kLoader + "Starting AppsMenu\r\n", 1000, replaced), std::string::npos);
  });
}

}  // namespace
