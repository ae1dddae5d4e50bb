// The skeleton of the status applications (the focus timer and the custom
// status): the record part and the operations that their screens share.
//
// How it works. An application's record starts with StatusApp (it derives
// from it) and names its tables in a StatusAppShape. Everything the screens
// do runs in the application's thread, woken by two queues: input_queue
// carries the Short Back that the Main-layer callback takes in the GUI
// thread, event_queue the u32 custom events that the screens post. The
// scene manager hands each to the screen on top. The front display holds
// front_window (the screens' container) under one transition overlay that
// covers each change of screen; the back display a column of the
// navigation bar, back_window and the timer card.
//
// Building is split around what the application adds: status_app_init
// (loop, queues, scene manager, records), then the application's own parts,
// then status_app_start (windows, first screen); tearing down likewise with
// status_app_stop (leaves the screens) and status_app_deinit.
#pragma once

#include <cstdint>

#include "audio/audio.h"
#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/label/label.h"
#include "gui/modules/menu/menu.h"
#include "gui/modules/nav_bar/nav_bar.h"
#include "gui/modules/widget/widget.h"
#include "gui/scene_manager/scene_manager.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "matter/matter.h"
#include "status_app/widgets/anim_menu/anim_menu.h"
#include "status_app/widgets/timer_card/timer_card.h"
#include "status_app/widgets/transition_overlay/transition_overlay.h"
#include "status_lights/status_lights.h"
#include "toolbox/color/color.h"

typedef struct {
  StatusLightsPreset preset;
  Color color;
} StatusAppLightsPreset;

// What makes one application of the skeleton; constant, kept by pointer.
typedef struct {
  const char* log_tag;  // of the skeleton's own lines
  SceneArray scenes;    // scene 0 is the start screen, entered first
  uint32_t scene_count;
  const char* header_image;                    // the navigation bar's
  const StatusAppLightsPreset* status_lights;  // row 0 is Off
  uint32_t status_lights_count;
  const TransitionOverlayPreset* transitions;
  uint32_t transition_count;
} StatusAppShape;

struct StatusApp {
  const StatusAppShape* shape;
  KovaEventLoop* event_loop;
  KovaMessageQueue* input_queue;
  KovaMessageQueue* event_queue;
  SceneManager* scene_manager;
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
};

// scene_context is what the screens get: the application's own record,
// which must share its address with its StatusApp part (StatusApp its
// only base), as the shared screens take the context as a StatusApp.
void status_app_init(StatusApp* app, const StatusAppShape* shape, void* scene_context);
// Builds the windows, subscribes the queues and enters the start screen
// with the status lights Off and the Matter switch off.
void status_app_start(StatusApp* app);
// Status lights Off, Matter switch off; leaves the screen on top and frees
// the scene manager.
void status_app_stop(StatusApp* app);
void status_app_deinit(StatusApp* app);
// Runs the loop of an application of the skeleton until the Exit signal
// stops it (the loop's own signal handling), then clears the thread's
// signal callback.
void status_app_run(StatusApp* app);

// The Main-layer callback (GUI thread, gui_lock held): takes only Short
// Back, and never waits: a Back on a full queue is dropped.
bool status_app_input_callback(const InputEvent* event, void* context);

// Any thread but the GUI thread: waits for room without limit.
void status_app_send_custom_event(StatusApp* app, uint32_t event);
// These take gui_lock themselves: call them without it.
void status_app_prepare_transition(StatusApp* app, uint32_t type);
void status_app_start_transition(StatusApp* app);
void status_app_push_location(StatusApp* app, const char* name);
void status_app_pop_location(StatusApp* app);
void status_app_set_status_lights(StatusApp* app, uint32_t type);
void status_app_set_matter(StatusApp* app, bool on);

// The theme placeholder both setup menus lead to: "Not Implemented"
// centred on both displays; Back pops the location and is not consumed.
typedef struct {
  Label* front_label;
  Label* back_label;
} StatusAppSceneSetupTheme;

extern const Scene status_app_scene_setup_theme;

// The start screen: the animated START / SETUP menu on the front (items 0
// and 1, reported to menu_callback), the same two items on the back.
typedef struct {
  FlexLayout* front_layout;
  AnimImage* front_logo;
  AnimMenu* front_menu;
  Menu* back_menu;
} StatusAppSceneStart;

typedef struct {
  const char* logo;  // animation, played once
  const char* menu;  // animation, 120 idle and 10 transition frames an item
  const char* start_icon;
  const char* setup_icon;
} StatusAppStartAssets;

// Hides the card, shows the navigation bar, builds the menus and starts
// the transition; call without gui_lock, as the next two.
void status_app_scene_start_enter(StatusApp* app, StatusAppSceneStart* scene, const StatusAppStartAssets* assets,
                                  AnimMenuCallback menu_callback, void* menu_context);
// START: the navigation bar gives way to the card, its header and time
// hidden until the next screen shows them.
void status_app_scene_start_show_card(StatusApp* app);
void status_app_scene_start_exit(StatusApp* app, StatusAppSceneStart* scene);
