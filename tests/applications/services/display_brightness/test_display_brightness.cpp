// The stored brightness setting as a display service reads it from its own
// settings file: values the setting holds are kept, anything else gives
// automatic, and an out-of-range value is logged and replaced in the file.
#include <gtest/gtest.h>

#include <string>

#include "display_brightness/display_brightness.h"
#include "log_line.h"
#include "param_name.h"
#include "service_settings_file.h"
#include "storage_fixture.h"

namespace {

constexpr const char* kApp = "display_test";
constexpr uint8_t kAuto = 255;

struct Case {
  const char* text;  // the file before the read
  int32_t read;      // what the read gives, and the file holds afterwards
  bool logged;       // the out-of-range warning
};

class DisplayBrightnessTest : public StorageTest, public testing::WithParamInterface<Case> {};

TEST_P(DisplayBrightnessTest, ReadsTheSettingOrAutomatic) {
  static int32_t read;
  static int stored;
  static const char* text;
  text = GetParam().text;
  read = -2;
  run_thread([] {
    ASSERT_TRUE(service_settings_file_write(kApp, text));
    service_settings_file_call(
        kApp, [] { read = display_brightness_read_setting("/data/config.json", "brightness", kAuto, "DisplayTest"); });
    stored = service_settings_file_read_int(kApp, "brightness");
  });
  EXPECT_EQ(read, GetParam().read);
  EXPECT_EQ(stored, GetParam().read);
  const std::string warning = log_line('W', "DisplayTest", "Stored brightness ");
  EXPECT_EQ(log().find(warning) != std::string::npos, GetParam().logged) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Files, DisplayBrightnessTest,
    testing::Values(Case{"{\"brightness\": 0}", 0, false}, Case{"{\"brightness\": 100}", 100, false},
                    Case{"{\"brightness\": 255}", kAuto, false}, Case{"{\"brightness\": 101}", kAuto, true},
                    Case{"{\"brightness\": -1}", kAuto, true}, Case{"{\"brightness\": 300}", kAuto, true},
                    Case{"not json", kAuto, false}, Case{"{\"brightness\": \"dim\"}", kAuto, false}),
    [](const testing::TestParamInfo<Case>& p) { return param_name(p.param.text); });

}  // namespace
