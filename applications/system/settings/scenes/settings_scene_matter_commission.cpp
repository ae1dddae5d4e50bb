// The commissioning screens: "Connecting..." while a controller pairs (Back
// waits for the result), then "Connected" or "Cannot connect", from which
// Back returns to the main menu.
#include "kova/core/check.h"
#include "settings/scenes/settings_scenes.h"

namespace {

// Draws the three commissioning screens from one description each: two icons, a header and an
// optional second text. The scenes share their enter and exit code and their data type, and differ
// in the description and in how they take events. The progress scene swallows Back and is replaced
// when a result event comes; the result scenes answer Back by switching to the main menu. Both
// status views live from enter to exit.
struct CommissionScreen {
  const char* front_icon;
  const char* back_icon;
  const char* header;
  const char* additional_text;  // back only; null for none
};

constexpr CommissionScreen kStart = {SETTINGS_IMAGE("spinner_front_7x7.bin"), SETTINGS_IMAGE("spinner_back_16x16.bin"),
                                     "Connecting...", "Might take a few minutes"};
constexpr CommissionScreen kDone = {SETTINGS_IMAGE("checkmark_front_8x6.bin"),
                                    SETTINGS_IMAGE("checkmark_back_12x10.bin"), "Connected", nullptr};
constexpr CommissionScreen kFail = {SETTINGS_IMAGE("cross_front_7x7.bin"), SETTINGS_IMAGE("cross_back_10x11.bin"),
                                    "Cannot connect", nullptr};

// One cast serves all three scenes, because the scene table gives each of them the size of this
// type. A scene that needs other data needs its own accessor too.
SettingsSceneMatterCommission* data(SettingsApp* app) {
  return static_cast<SettingsSceneMatterCommission*>(scene_manager_get_current_scene_data(app->scene_manager));
}

void enter(void* context, const CommissionScreen& screen) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneMatterCommission* scene = data(app);
  gui_lock(app->gui);
  settings_show_nav_bar(app, true);
  Widget* windows[2] = {app->front_scene_window, app->back_scene_window};
  const char* icons[2] = {screen.front_icon, screen.back_icon};
  // Index 0 is the front display and 1 the back, in both arrays and in statuses. The additional
  // text below relies on this order.
  for (int i = 0; i < 2; ++i) {
    scene->statuses[i] = status_view_alloc(windows[i]);
    status_view_set_icon(scene->statuses[i], icons[i]);
    status_view_set_header(scene->statuses[i], screen.header);
  }
  if (screen.additional_text != nullptr) status_view_set_additional_text(scene->statuses[1], screen.additional_text);
  gui_unlock(app->gui);
}

// The result screens: Back returns to the main menu (also past the smart
// home menu of a device already paired); nothing else is theirs.
bool result_event(const SceneManagerEvent* event, void* context) {
  if (event->type != SceneManagerEventTypeBack) return false;
  auto* app = static_cast<SettingsApp*>(context);
  settings_pop_location(app);
  // With a device already paired the stack is Main, Matter and this result, so a single step back
  // would show the smart home menu. The search goes past it to Main. The check fails if Main is
  // not on the stack.
  kova_check(scene_manager_search_and_switch_to_previous_scene(app->scene_manager, SettingsAppSceneMain));
  // Back is dealt with; false would ask the scene manager for another step back.
  return true;
}

void exit_screen(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneMatterCommission* scene = data(app);
  gui_lock(app->gui);
  status_view_free(scene->statuses[0]);
  status_view_free(scene->statuses[1]);
  gui_unlock(app->gui);
  scene->statuses[0] = nullptr;
  scene->statuses[1] = nullptr;
}

}  // namespace

void settings_scene_matter_commission_start_on_enter(void* context) { enter(context, kStart); }
void settings_scene_matter_commission_done_on_enter(void* context) { enter(context, kDone); }
void settings_scene_matter_commission_fail_on_enter(void* context) { enter(context, kFail); }

// The user waits for the result: Back is kept.
bool settings_scene_matter_commission_start_on_event(const SceneManagerEvent* event, void* context) {
  if (event->type == SceneManagerEventTypeBack) return true;
  // A complete or fail event replaces this scene with the matching result screen.
  return settings_scene_matter_follow_commissioning(static_cast<SettingsApp*>(context), event);
}
bool settings_scene_matter_commission_done_on_event(const SceneManagerEvent* event, void* context) {
  return result_event(event, context);
}
bool settings_scene_matter_commission_fail_on_event(const SceneManagerEvent* event, void* context) {
  return result_event(event, context);
}

void settings_scene_matter_commission_start_on_exit(void* context) { exit_screen(context); }
void settings_scene_matter_commission_done_on_exit(void* context) { exit_screen(context); }
void settings_scene_matter_commission_fail_on_exit(void* context) { exit_screen(context); }
