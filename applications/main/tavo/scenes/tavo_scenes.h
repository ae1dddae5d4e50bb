// The focus timer's screens: the scene table and each screen's data block
// (allocated once with the scene manager; it keeps its values between
// visits). Handlers run in the application thread with the application as
// context, except the timer screen's engine callback (engine thread) and
// the screens' input callbacks (GUI thread, gui_lock held), which only post
// custom events.
#pragma once

#include <cstddef>

#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/label/label.h"
#include "gui/modules/menu/menu.h"
#include "gui/modules/var_item_list/var_item_list.h"
#include "gui/scene_manager/scene_manager.h"
#include "status_app/widgets/anim_menu/anim_menu.h"
#include "status_app/widgets/timer_indicator/timer_indicator.h"
#include "tavo/helpers/run_later/run_later.h"
#include "tavo/tavo_i.h"
#include "tavo/widgets/overview_label/overview_label.h"
#include "tavo/widgets/pause_overlay/pause_overlay.h"
#include "tavo/widgets/progress_view/progress_view.h"
#include "tavo/widgets/timer_bar/timer_bar.h"
#include "tavo/widgets/timer_label/timer_label.h"

extern const Scene* const tavo_scenes[TavoAppSceneIdMax];

extern const TimerIndicatorAnimSources tavo_indicator_anim_sources;
extern const TimerBarPreset tavo_progress_bar[2];  // work, rest

typedef enum : uint32_t {
  TavoSceneStartMenuIndexStart = 0,
  TavoSceneStartMenuIndexSetup = 1,
  TavoSceneStartMenuIndexMax = 2,
} TavoSceneStartMenuIndex;

typedef enum : uint32_t {
  TavoSceneSetupMenuIndexTimer = 0,
  TavoSceneSetupMenuIndexTheme = 1,
  TavoSceneSetupMenuIndexMax = 2,
} TavoSceneSetupMenuIndex;

using TavoSceneStart = StatusAppSceneStart;

typedef struct {
  AnimImage* front_bg_anim;
  OverviewLabel* front_overview_label;
  RunLater* run_later;
} TavoSceneOverview;

// timer_mode, timer_time, timer_state, is_force_ended and has_ended are
// handed over from the engine thread: written and read only inside critical
// sections.
struct TavoSceneTimer {
  FlexLayout* front_flex;
  TimerIndicator* timer_indicator;
  TimerLabel* timer_label;
  TimerBar* timer_bar;
  PauseOverlay* pause_overlay;
  RunLater* run_later;
  TavoTimerMode timer_mode;
  TavoTimerTime timer_time;
  TavoTimerState timer_state;
  bool is_paused;
  bool is_force_ended;
  bool has_ended;  // the phase ran out or was skipped; the screen leaves
};

typedef struct {
  AnimImage* front_anim;
  TavoTimerState timer_state;
} TavoSceneNext;

typedef struct {
  ProgressView* front_progress_view;
  Image* front_rest_image;
  RunLater* run_later;
} TavoSceneProgress;

typedef struct {
  Menu* front_menu;
  Menu* back_menu;
  size_t menu_idx;
} TavoSceneSetup;

using TavoSceneSetupTheme = StatusAppSceneSetupTheme;

typedef enum : uint8_t {
  TavoSetupTimerItemTime = 0,
  TavoSetupTimerItemWork = 1,
  TavoSetupTimerItemRest = 2,
  TavoSetupTimerItemCycles = 3,
  TavoSetupTimerItemAutostart = 4,
  TavoSetupTimerItemMax = 5,
} TavoSetupTimerItem;

typedef struct {
  VarItemList* list;
  VarItem* items[TavoSetupTimerItemMax];
} VarItemListContainer;

typedef struct {
  VarItemListContainer containers[2];  // front, back
  TavoTimerConfig timer_config;        // the edited copy
} TavoSceneSetupTimer;

// Each screen's data block, from the scene manager.
template <class T>
T* tavo_scene_data(TavoApp* app) {
  return static_cast<T*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// The screen's Main-layer input callback, added and removed under gui_lock.
void tavo_scene_add_input_callback(TavoApp* app, GuiInputCallback callback);
void tavo_scene_remove_input_callback(TavoApp* app, GuiInputCallback callback);
// The overview's and the progress screen's callback: Short Start posts
// TavoCustomEventStartShortPressed.
bool tavo_scene_short_start_input_callback(const InputEvent* event, void* context);
