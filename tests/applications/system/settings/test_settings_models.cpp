// The brightness and volume models: the user's level in steps of 5 against
// each light source's range, and back again.
#include <gtest/gtest.h>

#include <utility>

#include "core_fixture.h"
#include "settings/levels/settings_levels.h"

namespace {

// The expected device values for one user level.
struct Written {
  uint8_t level, back, front, lights;
};

TEST(SettingsModels, EachLevelIsWrittenInEachDevicesRange) {
  // The rows fit a straight line from each source's minimum to 100, fraction dropped: level 50
  // gives 5 + 95 * 0.5 = 52.5, so 52 for the back.
  const Written cases[] = {
      {0, 5, 25, 1}, {5, 9, 28, 5}, {50, 52, 62, 50}, {55, 57, 66, 55}, {95, 95, 96, 95}, {100, 100, 100, 100},
  };
  for (const Written& c : cases) {
    // The int cast makes a failure print the level as a number, since a uint8_t streams as a
    // character.
    EXPECT_EQ(settings_brightness_back_value(c.level), c.back) << int(c.level);
    EXPECT_EQ(settings_brightness_front_value(c.level), c.front) << int(c.level);
    EXPECT_EQ(settings_brightness_lights_value(c.level), c.lights) << int(c.level);
  }
}

TEST(SettingsModels, ABackDisplayValueReadsBackAsTheLevelAbove) {
  // Values between two steps go up, as 6 does to 5, but 53, at about 50.5, still reads 50. Below
  // the minimum of 5 gives 0.
  const std::pair<uint8_t, uint8_t> cases[] = {
      {52, 50}, {53, 50}, {57, 55}, {5, 0}, {0, 0}, {4, 0}, {6, 5}, {100, 100}, {99, 100}, {255, 100},
  };
  for (auto [value, level] : cases) EXPECT_EQ(settings_brightness_level_of_back_value(value), level) << int(value);
}

// Every level a user can set reads back as itself.
TEST(SettingsModels, EveryLevelSurvivesTheRoundTrip) {
  for (uint8_t level = 0; level <= 100; level += 5) {
    EXPECT_EQ(settings_brightness_level_of_back_value(settings_brightness_back_value(level)), level);
    EXPECT_EQ(settings_volume_level_of(static_cast<float>(level) * 0.01f), level);
  }
}

TEST(SettingsModels, AVolumeReadsAsTheLevelAbove) {
  // Only whole percents count: 0.001 stays 0, while 0.011 passes 1% and reads 5. Out-of-range
  // volumes clamp.
  const std::pair<float, uint8_t> cases[] = {
      {1.0f, 100}, {0.33f, 35}, {0.0f, 0}, {0.001f, 0}, {0.011f, 5}, {0.5f, 50}, {2.0f, 100}, {-1.0f, 0},
  };
  for (auto [volume, level] : cases) EXPECT_EQ(settings_volume_level_of(volume), level) << volume;
}

using SettingsModelsDeathTest = CoreTest;

TEST_F(SettingsModelsDeathTest, ALevelAbove100StopsTheSystem) {
  // The statement runs in a child process, whose stderr is matched against the text.
  EXPECT_EXIT(
      {
        log_to_stderr();
        settings_brightness_back_value(101);
      },
      testing::ExitedWithCode(86), "kova_check failed");
}

}  // namespace
