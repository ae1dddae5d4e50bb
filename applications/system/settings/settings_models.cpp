// The brightness and volume models: the user's level against each device's
// own range.
#include "kova/core/check.h"
#include "settings/settings_i.h"

const char* const brightness_mode_names[2] = {"Manual", "Auto"};

namespace {

constexpr uint8_t kLevelStep = 5;
constexpr uint8_t kLevelMax = 100;

uint8_t round_up_to_step(uint32_t level) {
  uint32_t rounded = (level + kLevelStep - 1) / kLevelStep * kLevelStep;
  return static_cast<uint8_t>(rounded > kLevelMax ? kLevelMax : rounded);
}

// base + level * span / 100, truncated: level 0 gives base, 100 gives 100.
uint8_t mapped(uint8_t level, uint32_t base) {
  kova_check(level <= kLevelMax);
  return static_cast<uint8_t>(base + level * (kLevelMax - base) / kLevelMax);
}

}  // namespace

uint8_t settings_brightness_back_value(uint8_t level) { return mapped(level, 5); }
uint8_t settings_brightness_front_value(uint8_t level) { return mapped(level, 25); }
uint8_t settings_brightness_lights_value(uint8_t level) { return mapped(level, 1); }

uint8_t settings_brightness_level_of_back_value(uint8_t value) {
  uint32_t v = value < 5 ? 5 : value;
  uint32_t d = v >= 100 ? 95 : v - 5;
  return round_up_to_step(d * 100 / 95);
}

uint8_t settings_volume_level_of(float volume) {
  if (!(volume > 0.0f)) return 0;
  if (volume > 1.0f) volume = 1.0f;
  return round_up_to_step(static_cast<uint32_t>(volume * 100.0f));
}

SettingsBrightnessMode settings_brightness_get_mode(SettingsApp* app) {
  return back_display_get_brightness(app->back_display) == kBackDisplayBrightnessAuto ? SettingsBrightnessModeAuto
                                                                                       : SettingsBrightnessModeManual;
}

uint8_t settings_brightness_get(SettingsApp* app) {
  return settings_brightness_level_of_back_value(back_display_get_brightness(app->back_display));
}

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
  audio_set_volume(app->audio, static_cast<float>(level) * 0.01f);
}
