#pragma once

#include <atomic>

#include "apps_menu/apps_menu.h"
#include "desktop/desktop.h"
#include "gui/gui.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/menu/menu.h"
#include "gui/modules/nav_bar/nav_bar.h"
#include "gui/modules/title_card/title_card.h"
#include "gui/scene_manager/scene_manager.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/message_queue.h"

#define APPS_MENU_IMAGES "C:/ext/apps_assets/apps_menu/images/"
#define APPS_MENU_ANIMATIONS "/ext/apps_assets/apps_menu/animations/"

typedef enum : uint32_t {
  AppsMenuCustomEventLaunchMain = 0,
  AppsMenuCustomEventAboutToExit = 1,
  AppsMenuCustomEventSceneEventsStart = 2,  // the scenes' own events from here on
} AppsMenuCustomEvent;

typedef enum : uint32_t {
  AppsMenuSceneIdStart = 0,
  AppsMenuSceneIdMain = 1,
  AppsMenuSceneIdCount = 2,
} AppsMenuSceneId;

struct AppsMenu {
  KovaEventLoop* event_loop;
  KovaMessageQueue* input_queue;  // 1 InputEvent
  KovaMessageQueue* event_queue;  // 1 custom event
  Desktop* desktop;
  Gui* gui;
  SceneManager* scene_manager;
  Widget* front_scene_window;
  FlexLayout* back_container;
  NavBar* back_nav_bar;
  Widget* back_scene_window;
};

// From a callback that runs in the GUI thread with its lock held: never
// waits; false (and the event dropped) when the slot is taken.
bool apps_menu_post_custom_event_from_gui(AppsMenu* app, uint32_t event);

// ---- Scenes -------------------------------------------------------------------

typedef struct {
  AnimTitleCard* front_card;
  TitleCard* back_card;
  KovaEventLoopTimer* timer;
  bool is_not_first_enter;
  bool is_timer_initial_run;
} AppsMenuSceneStart;

typedef enum : uint8_t {
  AppsMenuSceneStartInOutAnimTypeNone = 0,
  AppsMenuSceneStartInOutAnimTypeEnter = 1,
  AppsMenuSceneStartInOutAnimTypeExit = 2,
} AppsMenuSceneStartInOutAnimType;

typedef struct {
  uint32_t icon_start;
  uint32_t icon_stop;
} AppsMenuSceneStartInOutAnimInfo;

typedef enum : uint32_t {
  AppsSceneMainMenuIndexClock = 0,
} AppsSceneMainMenuIndex;

typedef struct {
  Menu* front_menu;
  Menu* back_menu;
  std::atomic<uint8_t> menu_idx;  // the entry last chosen
  AppsMenu* app;                  // for the menu's callback, which runs in the GUI thread
} AppsMenuSceneMain;

extern const Scene apps_menu_scene_start;
extern const Scene apps_menu_scene_main;
