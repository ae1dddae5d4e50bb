// The user sets one level, 0..100 in steps of 5; each light source takes
// it in its own range (the back display 5..100, the front 25..100, the
// status lights 1..100); automatic control is the services' own 255.
// Read back, a device's value gives the level at or above it, so every
// level a user set reads back as itself.
#pragma once

#include <cstdint>

// The values written for a level (0..100; above is a programming error).
uint8_t settings_brightness_back_value(uint8_t level);
uint8_t settings_brightness_front_value(uint8_t level);
uint8_t settings_brightness_lights_value(uint8_t level);
// The level a back-display value stands for, rounded up to a step of 5.
uint8_t settings_brightness_level_of_back_value(uint8_t value);
// The level a volume (0..1) stands for, rounded up to a step of 5.
uint8_t settings_volume_level_of(float volume);
