// The custom status application's record and the operations its screens
// share: the focus timer's skeleton without the engine and the settings.
// The application thread handles both queues: input_queue carries the
// Short Back that its Main-layer callback takes in the GUI thread,
// event_queue the u32 custom events its menus post.
#pragma once

#include <cstdint>

#include "audio/audio.h"
#include "custom/custom_presets.h"
#include "desktop/desktop.h"
#include "gui/gui.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/nav_bar/nav_bar.h"
#include "gui/modules/widget/widget.h"
#include "gui/scene_manager/scene_manager.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "matter/matter.h"
#include "status_lights/status_lights.h"
#include "tavo/widgets/timer_card/timer_card.h"
#include "tavo/widgets/transition_overlay/transition_overlay.h"

typedef enum : uint8_t {
  CustomAppSceneIdStart = 0,
  CustomAppSceneIdTimer = 1,
  CustomAppSceneIdSetup = 2,
  CustomAppSceneIdSetupTheme = 3,
  CustomAppSceneIdMax = 4,
} CustomAppSceneId;

typedef struct {
  KovaEventLoop* event_loop;
  KovaMessageQueue* input_queue;
  KovaMessageQueue* event_queue;
  SceneManager* scene_manager;
  StatusLights* status_lights;
  Audio* audio;
  Desktop* desktop;
  Gui* gui;
  MatterSrv* matter;
  Widget* front_window;
  FlexLayout* back_container;
  Widget* back_window;
  TransitionOverlay* transition_overlay;
  TimerCard* timer_card;
  NavBar* nav_bar;
} CustomApp;

CustomApp* custom_alloc(void);
void custom_free(CustomApp* app);

// Any thread.
void custom_send_custom_event(CustomApp* app, uint32_t event);
// These take gui_lock themselves: call them without it.
void custom_prepare_transition(CustomApp* app, uint32_t type);
void custom_start_transition(CustomApp* app);
void custom_push_location(CustomApp* app, const char* name);
void custom_pop_location(CustomApp* app);
void custom_set_status_lights(CustomApp* app, uint32_t type);
void custom_set_matter(CustomApp* app, bool on);
