// The focus timer's settings file "/data/settings.json" (the application's
// own folder under "/ext/apps_data"): the timer configuration as JSON,
// written with cJSON's formatted printer.
//
// A file that is missing, empty, unreadable, malformed, of another version
// or with a key of the wrong type does not load; the application then
// takes the engine's defaults and writes them. A file that loads but holds
// a value the setup screen cannot show (outside its range or off its step)
// has that value replaced by its default, with a warning, and is written
// back: no number from the card reaches the engine or the screens unchecked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavo/timer/tavo_timer.h"

typedef struct cJSON cJSON;

#define TAVO_SETTINGS_PATH "/data/settings.json"

typedef struct {
  TavoTimerConfig timer_config;
} TavoSettings;

// The values a number of the timer configuration may take: min, min +
// step, ... max (the timer setup screen's rows).
typedef struct {
  uint32_t min;
  uint32_t max;
  uint32_t step;
} TavoSettingsRange;

inline constexpr TavoSettingsRange kTavoSettingsTimeRange = {5, 1440, 5};
inline constexpr TavoSettingsRange kTavoSettingsPhaseRange = {5, 480, 5};  // work and rest
inline constexpr TavoSettingsRange kTavoSettingsCycleRange = {2, 35, 1};

bool tavo_settings_load(TavoSettings* settings);
bool tavo_settings_save(const TavoSettings* settings);

// Readers of a parsed tree; false when the tree is not a settings file.
bool tavo_settings_parse(const cJSON* json, TavoSettings* settings);
bool tavo_settings_parse_timer_config(const cJSON* json, TavoTimerConfig* config);
// Adds the "timer" object to the tree.
void tavo_settings_serialize_timer_config(cJSON* json, const TavoTimerConfig* config);
// The file's text (free() it).
char* tavo_settings_print(const TavoSettings* settings);

bool tavo_settings_range_holds(const TavoSettingsRange& range, uint32_t value);
// Replaces every number outside its range by its default, logging each;
// true when one was replaced.
bool tavo_settings_repair_timer_config(TavoTimerConfig* config);
