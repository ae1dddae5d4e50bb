// The focus timer application's record and the operations its screens
// share.
//
// How it works. Everything the screens do runs in the application's
// thread, woken by two queues: input_queue carries the Short Back that the
// application's Main-layer callback takes in the GUI thread, event_queue
// the u32 custom events that the screens' own input callbacks (GUI thread),
// their menus and the engine's callback (engine thread) post. The scene
// manager hands each to the screen on top. The front display holds
// front_window (the screens' container) under one transition overlay that
// covers each change of screen; the back display a column of the
// navigation bar, back_window and the timer card.
#pragma once

#include <cstdint>

#include "audio/audio.h"
#include "gui/gui.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/nav_bar/nav_bar.h"
#include "gui/modules/widget/widget.h"
#include "gui/scene_manager/scene_manager.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "matter/matter.h"
#include "status_lights/status_lights.h"
#include "tavo/tavo_presets/tavo_presets.h"
#include "tavo/tavo_settings/tavo_settings.h"
#include "tavo/timer/tavo_timer.h"
#include "tavo/widgets/timer_card/timer_card.h"
#include "tavo/widgets/transition_overlay/transition_overlay.h"
#include "toolbox/color/color.h"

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

typedef struct {
  StatusLightsPreset preset;
  Color color;
} TavoStatusLightsPreset;

extern const TavoStatusLightsPreset tavo_status_lights[TavoStatusLightsTypeMax];

typedef struct TavoSceneTimer TavoSceneTimer;

typedef struct {
  KovaEventLoop* event_loop;
  KovaMessageQueue* input_queue;
  KovaMessageQueue* event_queue;
  SceneManager* scene_manager;
  TavoTimer* tavo_timer;
  StatusLights* status_lights;
  Audio* audio;
  Gui* gui;
  MatterSrv* matter;
  Widget* front_window;
  FlexLayout* back_container;
  Widget* back_window;
  TransitionOverlay* transition_overlay;
  TimerCard* timer_card;
  NavBar* nav_bar;
  TavoSettings settings;
  // The timer screen's data while it owns the engine's callback (the
  // callback runs in the engine thread and cannot ask the scene manager).
  TavoSceneTimer* scene_timer;
} TavoApp;

TavoApp* tavo_alloc(void);
void tavo_free(TavoApp* app);

// Any thread but the GUI thread: waits for room without limit.
void tavo_send_custom_event(TavoApp* app, uint32_t event);
// From a callback that runs in the GUI thread with its lock held: never
// waits; false (and the event dropped) when the queue is full.
bool tavo_post_custom_event_from_gui(TavoApp* app, uint32_t event);
// These take gui_lock themselves: call them without it.
void tavo_prepare_transition(TavoApp* app, uint32_t type);
void tavo_start_transition(TavoApp* app);
void tavo_push_location(TavoApp* app, const char* name);
void tavo_pop_location(TavoApp* app);
void tavo_set_status_lights(TavoApp* app, uint32_t type);
void tavo_set_matter(TavoApp* app, bool on);
// Plays a sound of the application's "sounds" folder; a missing file is
// logged and nothing plays.
void tavo_play_sound(TavoApp* app, const char* path);
