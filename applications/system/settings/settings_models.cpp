// The brightness and volume models over the display, status-light and
// sound services (the level arithmetic is in levels/).
#include "kova/core/check.h"
#include "settings/settings_i.h"

// Indexed by SettingsBrightnessMode, so the order of the names must follow the enum.
const char* const brightness_mode_names[2] = {"Manual", "Auto"};

namespace {

constexpr uint8_t kLevelMax = 100;

}  // namespace

// The mode is not stored: it is read from the back display alone, which stands for all three
// devices because both setters below write them together.
SettingsBrightnessMode settings_brightness_get_mode(SettingsApp* app) {
  return back_display_get_brightness(app->back_display) == kBackDisplayBrightnessAuto ? SettingsBrightnessModeAuto
                                                                                      : SettingsBrightnessModeManual;
}

uint8_t settings_brightness_get(SettingsApp* app) {
  return settings_brightness_level_of_back_value(back_display_get_brightness(app->back_display));
}

// Each device has its own conversion from the same level, 0 to 100. This is also the way back from
// auto to manual, as there is no separate setter for that.
void settings_brightness_set(SettingsApp* app, uint8_t level) {
  kova_check(level <= kLevelMax);
  back_display_set_brightness(app->back_display, settings_brightness_back_value(level));
  front_display_set_brightness(app->front_display, settings_brightness_front_value(level));
  status_lights_set_brightness(app->status_lights, settings_brightness_lights_value(level));
}

void settings_brightness_set_auto_mode(SettingsApp* app) {
  back_display_set_brightness(app->back_display, kBackDisplayBrightnessAuto);
  front_display_set_brightness(app->front_display, kFrontDisplayBrightnessAuto);
  status_lights_set_brightness(app->status_lights, kStatusLightsBrightnessAuto);
}

uint8_t settings_volume_get(SettingsApp* app) { return settings_volume_level_of(audio_get_volume(app->audio)); }

void settings_volume_set(SettingsApp* app, uint8_t level) {
  kova_check(level <= kLevelMax);
  // The audio service takes a fraction: level 45 becomes 0.45 and level 100 becomes 1.
  audio_set_volume(app->audio, static_cast<float>(level) * 0.01f);
}
