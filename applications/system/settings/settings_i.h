// The settings application's inside: the application record, its scenes
// and the models behind the brightness and sound screens.
//
// How it works. Everything runs in the application's thread on its event
// loop: the GUI thread's callbacks (the Main-layer callback for Back, the
// widgets' callbacks) only store a value and put an event into one of the
// application's queues, and the queue handlers hand each event to the scene
// manager, whose current scene acts on it under gui_lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audio/audio.h"
#include "back_display/back_display.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image.h"
#include "gui/modules/flex_layout/flex_layout.h"
#include "gui/modules/label/label.h"
#include "gui/modules/menu/menu.h"
#include "gui/modules/nav_bar/nav_bar.h"
#include "gui/modules/progress_bar/progress_bar.h"
#include "gui/modules/qr_code/qr_code.h"
#include "gui/modules/submenu/submenu.h"
#include "gui/modules/title_card/title_card.h"
#include "gui/modules/var_item_list/var_item_list.h"
#include "gui/scene_manager/scene_manager.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/message_queue.h"
#include "kova/core/mutex.h"
#include "kova/core/pubsub.h"
#include "loader/loader.h"
#include "matter/matter.h"
#include "settings/levels/settings_levels.h"
#include "settings/views/matter_code_view/matter_code_view.h"
#include "settings/views/slider_view/slider_view.h"
#include "settings/views/status_view/status_view.h"
#include "settings/wifi_poller/wifi_poller.h"
#include "status_lights/status_lights.h"
#include "toolbox/fetch/fetch_loader.h"
#include "update_checker/update_checker.h"

typedef struct Desktop Desktop;

#define SETTINGS_ASSETS "/ext/apps_assets/settings"
#define SETTINGS_IMAGE(name) "C:" SETTINGS_ASSETS "/images/" name

// The help page the Connect Wi-Fi screen shows as a QR code: how to join
// Wi-Fi, in this project's own documentation.
#define SETTINGS_WIFI_HELP_URL "README.md#joining-wi-fi"

typedef enum : uint32_t {
  SettingsAppSceneStart = 0,
  SettingsAppSceneMain = 1,
  SettingsAppSceneSound = 2,
  SettingsAppSceneBrightness = 3,
  SettingsAppSceneDebugApps = 4,
  SettingsAppSceneReboot = 5,
  SettingsAppSceneMatter = 6,
  SettingsAppSceneMatterPairing = 7,
  SettingsAppSceneMatterCommissionStart = 8,
  SettingsAppSceneMatterCommissionFail = 9,
  SettingsAppSceneMatterCommissionDone = 10,
  SettingsAppSceneConnectWifi = 11,
  SettingsAppSceneFwUpdate = 12,
  SettingsAppSceneCount = 13,
} SettingsAppSceneId;

typedef enum : uint32_t {
  SettingsCustomEventAboutToExit = 0,
  SettingsCustomEventMatterCommStart = 1,
  SettingsCustomEventMatterCommComplete = 2,
  SettingsCustomEventMatterCommFail = 3,
  SettingsCustomEventRequiredWifiNotAvailable = 4,
  SettingsCustomEventSceneEventsStart = 5,  // scenes number their own events from here
} SettingsCustomEvent;

typedef struct {
  KovaEventLoop* event_loop;
  KovaMessageQueue* input_queue;  // 8 InputEvent
  KovaMessageQueue* event_queue;  // 8 uint32_t custom events
  SceneManager* scene_manager;
  Gui* gui;
  Audio* audio;
  FrontDisplaySrv* front_display;
  BackDisplaySrv* back_display;
  StatusLights* status_lights;
  MatterSrv* matter;
  KovaPubSubSubscription* matter_subscription;
  WifiPoller* wifi;
  Widget* front_scene_window;
  FlexLayout* back_container;
  NavBar* back_nav_bar;
  Widget* back_scene_window;
} SettingsApp;

// The scene table, indexed by SettingsAppSceneId.
extern const Scene* const settings_scenes[SettingsAppSceneCount];

// The application without its loop: tests run its scenes themselves.
SettingsApp* settings_alloc(void);
void settings_free(SettingsApp* app);
// Runs the loop until the thread is told to exit.
void settings_run(SettingsApp* app);

// Any thread but the GUI thread; waits for room without limit.
void settings_send_custom_event(SettingsApp* app, uint32_t event);
// From a callback that must not wait (the GUI thread with its lock held,
// the Wi-Fi poller): false (and the event dropped) when the queue is full.
bool settings_post_custom_event_from_gui(SettingsApp* app, uint32_t event);
// The Matter channel's callback: commissioning progress becomes the
// application's events. It runs in the Matter service's thread under the
// channel's lock, which settings_free takes to unsubscribe while the loop
// no longer empties the queue: each event waits at most
// kSettingsMatterPostMs for room and is dropped after that.
inline constexpr uint32_t kSettingsMatterPostMs = 100;
void settings_matter_callback(const void* message, void* context);
// The back navigation bar's path, under gui_lock.
void settings_push_location(SettingsApp* app, const char* name);
void settings_pop_location(SettingsApp* app);
void settings_show_nav_bar(SettingsApp* app, bool shown);
// True while the Wi-Fi link is up; otherwise asks for the Connect Wi-Fi
// screen (on top of the current one) and gives false.
bool settings_check_wifi_connectivity(SettingsApp* app);

// ---- Brightness and volume (levels/settings_levels.h) ----------------------

typedef enum : uint8_t {
  SettingsBrightnessModeManual = 0,
  SettingsBrightnessModeAuto = 1,
} SettingsBrightnessMode;

extern const char* const brightness_mode_names[2];

SettingsBrightnessMode settings_brightness_get_mode(SettingsApp* app);
uint8_t settings_brightness_get(SettingsApp* app);
void settings_brightness_set(SettingsApp* app, uint8_t level);
void settings_brightness_set_auto_mode(SettingsApp* app);
uint8_t settings_volume_get(SettingsApp* app);
void settings_volume_set(SettingsApp* app, uint8_t level);

// ---- The scenes' data ------------------------------------------------------

typedef struct {
  AnimTitleCard* front_card;
  TitleCard* back_card;
  KovaEventLoopTimer* timer;
  bool is_not_first_enter;
  bool is_timer_initial_run;
} SettingsSceneStart;

typedef struct {
  Menu* front_menu;
  Menu* back_menu;
  std::atomic<uint8_t> menu_idx;
} SettingsSceneMain;

typedef struct {
  VarItemList* list;
  VarItem* items[1];  // the Level row
} VarItemListContainer;

typedef struct {
  VarItemListContainer front_container;
  VarItemListContainer back_container;
  std::atomic<uint8_t> mode;
  std::atomic<uint8_t> brightness;
} SettingsSceneBrightness;

typedef struct {
  SliderView* front_slider;
  SliderView* back_slider;
  std::atomic<uint8_t> volume;
} SettingsSceneSound;

typedef struct {
  Submenu* submenus[2];  // front, back
  Desktop* desktop;
  std::atomic<uint32_t> menu_idx;
} SettingsSceneDebugApps;

typedef struct {
  StatusView* statuses[2];    // front, back
  KovaEventLoopTimer* timer;  // the restart, once the screen was seen
} SettingsSceneReboot;

typedef struct {
  Submenu* submenus[2];  // front, back
  bool ui_initialized;
  std::atomic<uint32_t> menu_idx;
} SettingsSceneMatter;

typedef struct {
  bool ui_initialized;
  StatusView* front_prompt;
  MatterCodeView* back_codes;
} SettingsSceneMatterPairing;

// Each of the commissioning screens: Start, Done, Fail.
typedef struct {
  StatusView* statuses[2];  // front, back
} SettingsSceneMatterCommission;

typedef struct {
  StatusView* status_view;  // front
  FlexLayout* left_column;
  Image* wifi_icon;
  Label* connect_message;
  QRCode* help_url;
} SettingsSceneConnectWifi;

typedef struct {
  KovaString* fw_url;
  KovaString* fw_sha256;  // lower-case hex, as the checker gives it
  KovaString* new_fw_version;
  KovaString* fw_current_version;
  bool is_new_version;
} FirmwareUpdateInfo;

// The checker's and the loader's threads write the texts and the flags
// under `lock`; the application's thread draws them.
typedef struct {
  Label* label_status_back;
  Label* label_status_back_percent;
  Image* image_back;
  ProgressBar* bar_back;
  Label* label_fw_name_download;
  Label* label_fw_current_version;
  Label* label_status_front;
  Label* label_status_front_percent;
  ProgressBar* bar_front;
  std::atomic<uint8_t> progress_value;  // percent; 0: no download running
  FetchLoader* fw_loader;
  KovaString* fw_status;
  FirmwareUpdateInfo fw_info;
  UpdateChecker* update_checker;
  KovaPubSubSubscription* update_checker_subscription;
  SettingsApp* app;
  KovaMutex* lock;
  FlexLayout* back_layout;
  FlexLayout* front_layout;
  bool download_failed;            // the loader reported an error
  bool holds_update;               // this screen owns the one update operation
  std::atomic<bool> leaving;       // the loader's callbacks post nothing more
  std::atomic<int> checker_event;  // the checker's last event not yet read; -1: none
} SettingsSceneFwUpdate;

// The debug applications the Debug apps screen lists: the build's table,
// or one that a test hands over before the application starts (null: the
// build's again).
void settings_set_debug_apps_for_tests(const TessandInternalApplication* rows, size_t count);
