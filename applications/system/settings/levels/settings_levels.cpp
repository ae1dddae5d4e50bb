/*
 * Converts between the user's 0..100 level and what a device takes. Writing is a truncating linear
 * map from the light's floor up to 100; reading back rounds up to the step, which recovers what
 * the truncation lost.
 */
#include "settings/levels/settings_levels.h"

#include "kova/core/check.h"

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
  // Level 50 is written as 5 + 50 * 95 / 100 = 52; back, d = 47 gives 49, rounded up to 50.
  uint32_t v = value < 5 ? 5 : value;
  uint32_t d = v >= 100 ? 95 : v - 5;
  return round_up_to_step(d * 100 / 95);
}

uint8_t settings_volume_level_of(float volume) {
  // Negated so that NaN also gives 0.
  if (!(volume > 0.0f)) return 0;
  if (volume > 1.0f) volume = 1.0f;
  return round_up_to_step(static_cast<uint32_t>(volume * 100.0f));
}
