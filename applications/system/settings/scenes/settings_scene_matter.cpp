// Smart home: with a pairing, a menu (pair another controller, forget all
// pairings); without one, straight to the pairing codes, which need Wi-Fi.
#include "kova/core/check.h"
#include "kova/core/string.h"
#include "settings/scenes/settings_scenes.h"

namespace {

// Runs the smart home menu and the screen that shows the pairing codes. The menu scene asks
// whether the device is commissioned; if not, it sends itself an event, and its handler replaces
// it with the pairing scene. The pairing scene enables commissioning, shows the codes on the back
// display and then lets the shared commissioning handler swap it for the progress or result
// screens. Both scenes can be entered without building their views, so ui_initialized tells their
// exits whether there is something to free.
constexpr uint32_t SceneCustomEventMenuItemClicked = SettingsCustomEventSceneEventsStart;
constexpr uint32_t SceneCustomEventSwitchToPairing = SettingsCustomEventSceneEventsStart + 1;

// Item ids given to both submenus, and the values the menu's event handler switches on.
enum : uint32_t {
  SceneSubmenuIndexPairing = 0,
  SceneSubmenuIndexReset = 1,
};

template <typename T>
T* data(SettingsApp* app) {
  return static_cast<T*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// The GUI thread.
void submenu_callback(uint32_t index, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  // Written before the event goes out, so the handler reads this choice and not an older one.
  data<SettingsSceneMatter>(app)->menu_idx.store(index);
  settings_post_custom_event_from_gui(app, SceneCustomEventMenuItemClicked);
}

}  // namespace

// Back from the result then returns to the main menu.
bool settings_scene_matter_follow_commissioning(SettingsApp* app, const SceneManagerEvent* event) {
  // Shared by the pairing screen and the "Connecting..." screen. Each of the three events replaces
  // the current scene instead of stacking a new one, so no finished step is left to go back to.
  // Other events give false and stay unhandled.
  if (event->type != SceneManagerEventTypeCustom) return false;
  switch (event->event) {
    case SettingsCustomEventMatterCommStart:
      return scene_manager_replace_current_scene(app->scene_manager, SettingsAppSceneMatterCommissionStart);
    case SettingsCustomEventMatterCommComplete:
      return scene_manager_replace_current_scene(app->scene_manager, SettingsAppSceneMatterCommissionDone);
    case SettingsCustomEventMatterCommFail:
      return scene_manager_replace_current_scene(app->scene_manager, SettingsAppSceneMatterCommissionFail);
    default: return false;
  }
}

void settings_scene_matter_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  auto* scene = data<SettingsSceneMatter>(app);
  // Cleared before the early return: when this scene only hands over to pairing, its exit must not
  // free submenus.
  scene->ui_initialized = false;
  if (!matter_is_commissioned(app->matter)) {
    // The switch itself is made in on_event; this enter only asks for it and returns without
    // touching the GUI.
    settings_send_custom_event(app, SceneCustomEventSwitchToPairing);
    return;
  }
  gui_lock(app->gui);
  settings_show_nav_bar(app, true);
  scene->submenus[0] = submenu_alloc(app->front_scene_window);
  scene->submenus[1] = submenu_alloc(app->back_scene_window);
  // The front items have no callback. Only the back submenu reports, so one choice posts one
  // event.
  submenu_add_item(scene->submenus[0], "Pair new controller", SceneSubmenuIndexPairing, nullptr, nullptr);
  submenu_add_item(scene->submenus[0], "Forget all pairings", SceneSubmenuIndexReset, nullptr, nullptr);
  submenu_add_item(scene->submenus[1], "Pair new controller", SceneSubmenuIndexPairing, submenu_callback, app);
  submenu_add_item(scene->submenus[1], "Forget all pairings", SceneSubmenuIndexReset, submenu_callback, app);
  gui_unlock(app->gui);
  scene->ui_initialized = true;
}

bool settings_scene_matter_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  auto* scene = data<SettingsSceneMatter>(app);
  if (event->type == SceneManagerEventTypeBack) {
    // Only the navigation bar is undone here; returning false leaves the step back to the scene
    // manager.
    settings_pop_location(app);
    return false;
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == SceneCustomEventSwitchToPairing) {
    // Back from the pairing screen then returns to the main menu.
    return scene_manager_replace_current_scene(app->scene_manager, SettingsAppSceneMatterPairing);
  }
  if (event->event != SceneCustomEventMenuItemClicked) return false;
  switch (scene->menu_idx.load()) {
    case SceneSubmenuIndexPairing:
      scene_manager_next_scene(app->scene_manager, SettingsAppSceneMatterPairing);
      return true;
    case SceneSubmenuIndexReset:
      // The pairings go first; the restart follows from the reboot scene, on its timer or on its
      // exit.
      matter_factory_reset(app->matter);
      scene_manager_next_scene(app->scene_manager, SettingsAppSceneReboot);
      return true;
    // submenu_callback stores only the ids given to the items, so another value is a programming
    // error.
    default: kova_crash("unknown smart home entry");
  }
}

void settings_scene_matter_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  auto* scene = data<SettingsSceneMatter>(app);
  // Nothing was built if enter handed over to pairing.
  if (!scene->ui_initialized) return;
  gui_lock(app->gui);
  submenu_free(scene->submenus[0]);
  submenu_free(scene->submenus[1]);
  gui_unlock(app->gui);
  scene->submenus[0] = nullptr;
  scene->submenus[1] = nullptr;
  scene->ui_initialized = false;
}

void settings_scene_matter_pairing_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  auto* scene = data<SettingsSceneMatterPairing>(app);
  scene->ui_initialized = false;
  // Without Wi-Fi the check has asked for the Connect Wi-Fi screen, which
  // comes back here once the link is up.
  if (!settings_check_wifi_connectivity(app)) return;
  // Allocated only after the Wi-Fi check, so the early return above has no strings to free.
  KovaString* qr = kova_string_alloc();
  KovaString* manual = kova_string_alloc();
  // Called before the GUI lock is taken, so the displays are not held up while the codes are
  // fetched.
  matter_enable_commissioning(app->matter, qr, manual);
  gui_lock(app->gui);
  settings_show_nav_bar(app, true);
  scene->front_prompt = status_view_alloc(app->front_scene_window);
  status_view_set_icon(scene->front_prompt, SETTINGS_IMAGE("info_front_7x7.bin"));
  status_view_set_header(scene->front_prompt, "Look at back\nscreen");
  scene->back_codes = matter_code_view_alloc(app->back_scene_window);
  matter_code_view_set_logo_path(scene->back_codes, SETTINGS_IMAGE("matter_back_14x14.bin"));
  matter_code_view_set_codes(scene->back_codes, kova_string_get_cstr(qr), kova_string_get_cstr(manual));
  gui_unlock(app->gui);
  kova_string_free(manual);
  kova_string_free(qr);
  // Set last, once both views exist, because the exit frees both when it finds this true.
  scene->ui_initialized = true;
}

bool settings_scene_matter_pairing_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  if (event->type == SceneManagerEventTypeBack) {
    settings_pop_location(app);
    return false;
  }
  return settings_scene_matter_follow_commissioning(app, event);
}

// The commissioning window stays open: a controller may still pair.
void settings_scene_matter_pairing_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  auto* scene = data<SettingsSceneMatterPairing>(app);
  // Still false if the Wi-Fi check ended the enter early; there are no views to free then.
  if (!scene->ui_initialized) return;
  gui_lock(app->gui);
  status_view_free(scene->front_prompt);
  matter_code_view_free(scene->back_codes);
  gui_unlock(app->gui);
  scene->front_prompt = nullptr;
  scene->back_codes = nullptr;
  scene->ui_initialized = false;
}
