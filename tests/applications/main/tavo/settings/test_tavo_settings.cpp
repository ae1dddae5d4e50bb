// The focus timer's settings file as the application reads and writes it
// on the card: the default text byte for byte, files from outside that do
// not load, and numbers the screens could not show, replaced and written back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "storage_files.h"
#include "storage_fixture.h"
#include "tavo/tavo_settings/tavo_settings.h"

namespace {

// The defaults as cJSON's formatted printer writes them.
constexpr const char* kDefaultFile =
    "{\n"
    "\t\"version\":\t0,\n"
    "\t\"timer\":\t{\n"
    "\t\t\"mode\":\t\"interval\",\n"
    "\t\t\"time\":\t20,\n"
    "\t\t\"work_time\":\t20,\n"
    "\t\t\"rest_time\":\t5,\n"
    "\t\t\"cycle_count\":\t3,\n"
    "\t\t\"enable_autostart\":\tfalse,\n"
    "\t\t\"enable_demo_mode\":\tfalse\n"
    "\t}\n"
    "}";

constexpr const char* kPath = "/ext/apps_data/tavo/settings.json";

std::string file_with(const std::string& timer_members, const std::string& version = "0") {
  return "{\"version\": " + version + ", \"timer\": {" + timer_members + "}}";
}
std::string timer_with(const std::string& mode = "\"interval\"", const std::string& time = "20",
                       const std::string& work = "20", const std::string& rest = "5", const std::string& cycles = "3",
                       const std::string& autostart = "false", const std::string& demo = "false") {
  return "\"mode\": " + mode + ", \"time\": " + time + ", \"work_time\": " + work + ", \"rest_time\": " + rest +
         ", \"cycle_count\": " + cycles + ", \"enable_autostart\": " + autostart + ", \"enable_demo_mode\": " + demo;
}

class TavoSettingsTest : public StorageTest {
 protected:
  // Runs `body` in a thread of the application "tavo", so "/data" is its folder.
  void as_tavo(std::function<void(Storage*)> body) { with_storage(std::move(body), "tavo"); }

  std::string read_back() {
    std::string text;
    as_tavo([&](Storage* storage) { text = storage_test_get(storage, kPath); });
    return text;
  }
  void put(const std::string& text) {
    as_tavo([&](Storage* storage) {
      storage_simply_mkdir(storage, "/ext/apps_data");
      storage_simply_mkdir(storage, "/ext/apps_data/tavo");
      ASSERT_TRUE(storage_test_put(storage, kPath, text));
    });
  }
  bool load(TavoSettings* settings) {
    bool ok = false;
    as_tavo([&](Storage*) { ok = tavo_settings_load(settings); });
    return ok;
  }
};

TEST_F(TavoSettingsTest, TheDefaultsAreWrittenAsTheFileTheyMake) {
  TavoSettings settings{tavo_timer_config_default};
  bool saved = false;
  as_tavo([&](Storage*) { saved = tavo_settings_save(&settings); });
  EXPECT_TRUE(saved);
  EXPECT_EQ(read_back(), kDefaultFile);
  TavoSettings again{};
  ASSERT_TRUE(load(&again));
  EXPECT_EQ(std::memcmp(&again.timer_config.mode, &settings.timer_config.mode, 1), 0);
  EXPECT_EQ(again.timer_config.work_time_mn, 20u);
  EXPECT_EQ(again.timer_config.rest_time_mn, 5u);
  EXPECT_EQ(again.timer_config.cycle_count, 3u);
  EXPECT_EQ(read_back(), kDefaultFile);  // nothing to repair, nothing written
}

TEST_F(TavoSettingsTest, AMissingFileDoesNotLoad) {
  TavoSettings settings{};
  EXPECT_FALSE(load(&settings));
}

// Files that are no settings file: the application takes the defaults.
TEST_F(TavoSettingsTest, BrokenFilesDoNotLoad) {
  const std::string broken[] = {
      "",
      "{",
      "[]",
      "null",
      file_with(timer_with(), "1"),
      file_with(timer_with(), "\"0\""),
      "{\"timer\": {" + timer_with() + "}}",
      "{\"version\": 0, \"timer\": []}",
      file_with(timer_with("\"pomodoro\"")),
      file_with(timer_with("2")),
      file_with(timer_with("\"interval\"", "\"20\"")),
      file_with(timer_with("\"interval\"", "20", "20", "5", "3", "0")),
      file_with(timer_with("\"interval\"", "20", "20", "5", "3", "false", "\"no\"")),
      file_with("\"mode\": \"simple\""),
      std::string(20000, ' ') + file_with(timer_with()),  // larger than any settings file
  };
  for (const std::string& text : broken) {
    put(text);
    TavoSettings settings{};
    EXPECT_FALSE(load(&settings)) << text.substr(0, 200);
  }
}

TEST_F(TavoSettingsTest, TheModeWordIgnoresLetterCase) {
  put(file_with(timer_with("\"Simple\"", "45")));
  TavoSettings settings{};
  ASSERT_TRUE(load(&settings));
  EXPECT_EQ(settings.timer_config.mode, TavoTimerModeSimple);
  EXPECT_EQ(settings.timer_config.time_mn, 45u);
}

// A number the setup screen could not show takes its default, with a
// warning, and the file is written back with it; the other values stay.
TEST_F(TavoSettingsTest, NumbersOutOfRangeOrOffTheirStepTakeTheirDefault) {
  struct Case {
    std::string timer;
    uint32_t TavoTimerConfig::*field;
    uint32_t expected;
    const char* warning;
  };
  const Case cases[] = {
      {timer_with("\"simple\"", "0"), &TavoTimerConfig::time_mn, 20, "Setting time 0 is not one of 5..1440 (step 5)"},
      {timer_with("\"simple\"", "-5"), &TavoTimerConfig::time_mn, 20, "Setting time -5 is not"},
      {timer_with("\"simple\"", "1445"), &TavoTimerConfig::time_mn, 20, "Setting time 1445 is not"},
      {timer_with("\"simple\"", "22"), &TavoTimerConfig::time_mn, 20, "Setting time 22 is not"},
      // 60 x minutes would not fit in 32 bits.
      {timer_with("\"interval\"", "20", "71582789"), &TavoTimerConfig::work_time_mn, 20, "Setting work_time 71582789"},
      {timer_with("\"interval\"", "20", "1e30"), &TavoTimerConfig::work_time_mn, 20, "Setting work_time 2147483647"},
      {timer_with("\"interval\"", "20", "20", "485"), &TavoTimerConfig::rest_time_mn, 5, "Setting rest_time 485"},
      {timer_with("\"interval\"", "20", "20", "5", "1"), &TavoTimerConfig::cycle_count, 3, "Setting cycle_count 1"},
      {timer_with("\"interval\"", "20", "20", "5", "36"), &TavoTimerConfig::cycle_count, 3, "Setting cycle_count 36"},
  };
  for (const Case& c : cases) {
    put(file_with(c.timer));
    const size_t logged = log().size();
    TavoSettings settings{};
    ASSERT_TRUE(load(&settings)) << c.timer;
    EXPECT_EQ(settings.timer_config.*c.field, c.expected) << c.timer;
    EXPECT_NE(log().find(c.warning, logged), std::string::npos) << c.timer << "\n" << log().substr(logged);
    // Written back with the default in place, and read without a warning.
    const std::string text = read_back();
    TavoSettings again{};
    const size_t later = log().size();
    ASSERT_TRUE(load(&again)) << text;
    EXPECT_EQ(again.timer_config.*c.field, c.expected);
    EXPECT_EQ(log().find("Setting ", later), std::string::npos) << text;
    EXPECT_EQ(again.timer_config.mode, settings.timer_config.mode);
  }
}

TEST_F(TavoSettingsTest, ValuesOnTheGridAtBothEndsAreKept) {
  put(file_with(timer_with("\"interval\"", "1440", "480", "5", "35", "true", "true")));
  TavoSettings settings{};
  ASSERT_TRUE(load(&settings));
  EXPECT_EQ(settings.timer_config.time_mn, 1440u);
  EXPECT_EQ(settings.timer_config.work_time_mn, 480u);
  EXPECT_EQ(settings.timer_config.rest_time_mn, 5u);
  EXPECT_EQ(settings.timer_config.cycle_count, 35u);
  EXPECT_TRUE(settings.timer_config.enable_autostart);
  EXPECT_TRUE(settings.timer_config.enable_demo_mode);
  EXPECT_EQ(log().find("Setting "), std::string::npos);
}

}  // namespace
