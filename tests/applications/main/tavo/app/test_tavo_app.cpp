// The focus timer in the whole firmware: its settings file at the first
// and later starts, and the screens, sounds, lights and Matter switch of a
// session driven by keys through the co-processor model in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tavo_session.h"

namespace {

using namespace tavo_session;

constexpr const char* kDefaultFile =
    "{\n\t\"version\":\t0,\n\t\"timer\":\t{\n\t\t\"mode\":\t\"interval\",\n\t\t\"time\":\t20,\n"
    "\t\t\"work_time\":\t20,\n\t\t\"rest_time\":\t5,\n\t\t\"cycle_count\":\t3,\n"
    "\t\t\"enable_autostart\":\tfalse,\n\t\t\"enable_demo_mode\":\tfalse\n\t}\n}";
constexpr const char* kSettingsPath = "/ext/apps_data/tavo/settings.json";

class TavoAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "tavo-app-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
    preset_settings().clear();
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  void run(const std::function<void()>& body) { run_firmware_child(dir_, &kTables, body); }
  std::string dir_;
};

TEST_F(TavoAppTest, TheFirstStartWritesTheDefaultsAndALaterOneReadsThem) {
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    EXPECT_TRUE(logged("[W][Tavo] \033[0mLoading default settings")) << firmware_log();
    EXPECT_EQ(read_card_file(kSettingsPath), kDefaultFile);
    // At the start screen the lights are off and the switch is off.
    EXPECT_EQ(lights_preset(), HostLightsPresetOff);
    EXPECT_FALSE(matter_on());
  });
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    EXPECT_FALSE(logged("Loading default settings"));
    EXPECT_EQ(read_card_file(kSettingsPath), kDefaultFile);
  });
}

// A file edited on the card that is no settings file is replaced by the
// defaults; one with a number the screens cannot show keeps the rest.
TEST_F(TavoAppTest, AFileFromOutsideFallsBackWithoutACrash) {
  preset_settings() = "{\"version\": 0, \"timer\": {\"mode\": \"simple\"";
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    EXPECT_TRUE(logged("Loading default settings"));
    EXPECT_EQ(read_card_file(kSettingsPath), kDefaultFile);
  });
  preset_settings() =
      "{\"version\": 0, \"timer\": {\"mode\": \"simple\", \"time\": 35, \"work_time\": 4294967295, "
      "\"rest_time\": 5, \"cycle_count\": 3, \"enable_autostart\": false, \"enable_demo_mode\": false}}";
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    EXPECT_FALSE(logged("Loading default settings"));
    EXPECT_TRUE(logged("Setting work_time")) << firmware_log();
    const std::string text = read_card_file(kSettingsPath);
    EXPECT_NE(text.find("\"mode\":\t\"simple\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"time\":\t35"), std::string::npos) << text;
    EXPECT_NE(text.find("\"work_time\":\t20"), std::string::npos) << text;
  });
}

}  // namespace
