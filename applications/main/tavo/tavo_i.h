// The focus timer application's record and the operations its screens
// share: the status applications' skeleton (status_app.h says how it
// works) with the counting engine and the settings. The screens' own input
// callbacks (GUI thread) and the engine's callback (engine thread) post
// custom events as well.
#pragma once

#include <cstdint>

#include "status_app/status_app.h"
#include "tavo/tavo_presets/tavo_presets.h"
#include "tavo/tavo_settings/tavo_settings.h"
#include "tavo/timer/tavo_timer.h"

#define TAVO_ASSETS_PATH "/ext/apps_assets/tavo/"
#define TAVO_ANIMATION(name) "/ext/apps_assets/tavo/animations/" name
// Images are read by the graphics library through its drive letter.
#define TAVO_IMAGE(name) "C:/ext/apps_assets/tavo/images/" name
#define TAVO_SOUND(name) "/ext/apps_assets/tavo/sounds/" name

typedef enum : uint8_t {
  TavoAppSceneIdStart = 0,
  TavoAppSceneIdOverview = 1,
  TavoAppSceneIdTimer = 2,
  TavoAppSceneIdNext = 3,
  TavoAppSceneIdProgress = 4,
  TavoAppSceneIdSetup = 5,
  TavoAppSceneIdSetupTimer = 6,
  TavoAppSceneIdSetupTheme = 7,
  TavoAppSceneIdMax = 8,
} TavoAppSceneId;

// The u32 values of event_queue; menus post their item index (0, 1, ...).
typedef enum : uint32_t {
  TavoCustomEventTimerTick = 100,
  TavoCustomEventTimerModeChanged = 101,
  TavoCustomEventTimerStateChanged = 102,
  TavoCustomEventTimerIntervalEnded = 103,
  TavoCustomEventTimerSequenceEnded = 104,
  TavoCustomEventTimerToggle = 105,
  TavoCustomEventTimerSkip = 106,
  TavoCustomEventTimeIncrement = 107,
  TavoCustomEventTimeDecrement = 108,
  TavoCustomEventStartPressed = 109,
  TavoCustomEventStartReleased = 110,
  TavoCustomEventStartShortPressed = 111,
} TavoCustomEvent;

typedef enum : uint8_t {
  TavoStatusLightsTypeOff = 0,
  TavoStatusLightsTypeWork = 1,
  TavoStatusLightsTypeRest = 2,
  TavoStatusLightsTypeMax = 3,
} TavoStatusLightsType;

using TavoStatusLightsPreset = StatusAppLightsPreset;

extern const TavoStatusLightsPreset tavo_status_lights[TavoStatusLightsTypeMax];

typedef struct TavoSceneTimer TavoSceneTimer;

struct TavoApp : StatusApp {
  TavoTimer* tavo_timer;
  TavoSettings settings;
  // The timer screen's data while it owns the engine's callback (the
  // callback runs in the engine thread and cannot ask the scene manager).
  TavoSceneTimer* scene_timer;
};

TavoApp* tavo_alloc(void);
void tavo_free(TavoApp* app);

// The skeleton's operations (status_app.h) under the focus timer's names.
constexpr auto tavo_send_custom_event = status_app_send_custom_event;
constexpr auto tavo_prepare_transition = status_app_prepare_transition;  // a TavoTransitionType
constexpr auto tavo_start_transition = status_app_start_transition;
constexpr auto tavo_push_location = status_app_push_location;
constexpr auto tavo_pop_location = status_app_pop_location;
constexpr auto tavo_set_status_lights = status_app_set_status_lights;  // a TavoStatusLightsType
constexpr auto tavo_set_matter = status_app_set_matter;
// From a callback that runs in the GUI thread with its lock held: never
// waits; false (and the event dropped) when the queue is full.
bool tavo_post_custom_event_from_gui(TavoApp* app, uint32_t event);
// Plays a sound of the application's "sounds" folder; a missing file is
// logged and nothing plays.
void tavo_play_sound(TavoApp* app, const char* path);
