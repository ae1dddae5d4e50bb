// The debug applications of the build's table, one row each (the back
// display in capitals); the chosen one replaces this application through
// the desktop.
#include <cctype>
#include <string>

#include "desktop/desktop.h"
#include "kova/core/check.h"
#include "kova/core/record.h"
#include "loader/loader.h"
#include "settings/scenes/settings_scenes.h"

namespace {

constexpr uint32_t SceneCustomEventItemChosen = SettingsCustomEventSceneEventsStart;

// Null means the loader's own table is used.
const TessandInternalApplication* debug_apps_for_tests = nullptr;
size_t debug_apps_for_tests_count = 0;

// This and debug_apps_count test the same pointer, so the rows and the count come from the same
// table.
const TessandInternalApplication* debug_apps() {
  return debug_apps_for_tests != nullptr ? debug_apps_for_tests : loader_get_debug_apps().rows;
}
size_t debug_apps_count() {
  return debug_apps_for_tests != nullptr ? debug_apps_for_tests_count : loader_get_debug_apps().count;
}

SettingsSceneDebugApps* data(SettingsApp* app) {
  return static_cast<SettingsSceneDebugApps*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// The GUI thread.
void item_callback(uint32_t index, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  // Stored before the post, because the event carries only its id and on_event reads the row from
  // here.
  data(app)->menu_idx.store(index);
  settings_post_custom_event_from_gui(app, SceneCustomEventItemChosen);
}

}  // namespace

// Keeps the pointer, not a copy: the rows must outlive their use here. Null goes back to the
// loader's table.
void settings_set_debug_apps_for_tests(const TessandInternalApplication* rows, size_t count) {
  debug_apps_for_tests = rows;
  debug_apps_for_tests_count = rows != nullptr ? count : 0;
}

void settings_scene_debug_apps_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneDebugApps* scene = data(app);
  gui_lock(app->gui);
  settings_show_nav_bar(app, true);
  // Index 0 is the front display, 1 the back.
  scene->submenus[0] = submenu_alloc(app->front_scene_window);
  scene->submenus[1] = submenu_alloc(app->back_scene_window);
  const TessandInternalApplication* rows = debug_apps();
  for (size_t i = 0; i < debug_apps_count(); ++i) {
    // No callback on the front: the back list reports the choice, so one press posts one event.
    // Both lists get the same index, which is the row in the table.
    submenu_add_item(scene->submenus[0], rows[i].name, static_cast<uint32_t>(i), nullptr, nullptr);
    std::string upper = rows[i].name;
    // toupper is undefined for negative values, which a plain char above 127 can be; hence the
    // cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    submenu_add_item(scene->submenus[1], upper.c_str(), static_cast<uint32_t>(i), item_callback, app);
  }
  gui_unlock(app->gui);
  // Held open until on_exit, so that on_event can use the desktop without opening the record
  // again.
  scene->desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
}

bool settings_scene_debug_apps_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneDebugApps* scene = data(app);
  if (event->type == SceneManagerEventTypeBack) {
    settings_pop_location(app);
    return false;
  }
  if (event->type != SceneManagerEventTypeCustom || event->event != SceneCustomEventItemChosen) return false;
  const uint32_t index = scene->menu_idx.load();
  // The index was handed out when the menu was built, while the table is looked up anew here; a
  // shorter table set in between would put it out of range.
  kova_check(index < debug_apps_count());
  // False only when the desktop's queue is full: nothing to show for it.
  desktop_replace_current_app(scene->desktop, debug_apps()[index].name, nullptr);
  return true;
}

void settings_scene_debug_apps_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneDebugApps* scene = data(app);
  // Pairs with the open in on_enter; the pointer is not to be used after this, so it is cleared.
  kova_record_close(RECORD_DESKTOP);
  scene->desktop = nullptr;
  gui_lock(app->gui);
  submenu_free(scene->submenus[0]);
  submenu_free(scene->submenus[1]);
  gui_unlock(app->gui);
  scene->submenus[0] = nullptr;
  scene->submenus[1] = nullptr;
}
