// The main menu: the settings entries on both displays, with the current
// volume and brightness beside their entries.
#include <cstdio>
#include <iterator>

#include "kova/core/check.h"
#include "settings/scenes/settings_scenes.h"

namespace {

// Builds one menu per display from a shared entry table and opens the scene behind the entry the
// user picks. Only the front menu has a callback: on the GUI thread it stores the entry's index in
// the scene data and posts an event. The event handler then loads that index, adds the entry's
// name to the navigation bar and moves on to its scene. The stored index outlives the menus, so
// the next enter selects the same entry again. The menus exist from enter to exit and are touched
// under the GUI lock.
constexpr uint32_t SceneCustomEventMenuItemClicked = SettingsCustomEventSceneEventsStart;

typedef struct {
  const char* nav_bar_entry;
  SettingsAppSceneId scene_id;
} NextSceneParameters;

// By entry index.
// clang-format off
constexpr NextSceneParameters next_scenes_parameters[] = {
    {"SOUND", SettingsAppSceneSound},
    {"BRIGHTNESS", SettingsAppSceneBrightness},
    {"DEBUG", SettingsAppSceneDebugApps},
    {"FW UPDATE", SettingsAppSceneFwUpdate},
    {"SMART HOME", SettingsAppSceneMatter},
};
// clang-format on
constexpr uint32_t kEntryCount = sizeof(next_scenes_parameters) / sizeof(next_scenes_parameters[0]);

// Front and back texts, icons and whether the value is shown, in menu order.
struct MainMenuEntry {
  // Index into next_scenes_parameters and into the values array, and the id the callback reports;
  // it is not the menu position. FW Update is third in the menu but has index 3, and Debug apps is
  // fourth with index 2.
  uint32_t index;
  const char* front_label;
  const char* front_icon;
  const char* back_label;
  const char* back_icon;
};
constexpr MainMenuEntry kEntries[] = {
    {0, "Sound", SETTINGS_IMAGE("sound_front_7x7.bin"), "SOUND", SETTINGS_IMAGE("sound_on_back_12x12.bin")},
    {1, "Brightness", SETTINGS_IMAGE("brightness_front_7x7.bin"), "BRIGHTNESS",
     SETTINGS_IMAGE("brightness_back_12x12.bin")},
    {3, "FW Update", SETTINGS_IMAGE("fw_update_8x8.bin"), "FW UPDATE", SETTINGS_IMAGE("fw_update_12x12.bin")},
    {2, "Debug apps", SETTINGS_IMAGE("debug_front_7x7.bin"), "DEBUG APPS", SETTINGS_IMAGE("debug_back_12x12.bin")},
    {4, "Smart home", SETTINGS_IMAGE("house_front_7x7.bin"), "SMART HOME", SETTINGS_IMAGE("house_back_12x12.bin")},
};

SettingsSceneMain* data(SettingsApp* app) {
  return static_cast<SettingsSceneMain*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// The GUI thread.
void menu_callback(uint32_t index, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  // Stored before the event is posted, so the handler finds this choice and not the one before.
  data(app)->menu_idx.store(static_cast<uint8_t>(index));
  settings_post_custom_event_from_gui(app, SceneCustomEventMenuItemClicked);
}

}  // namespace

void settings_scene_main_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneMain* scene = data(app);
  char volume[8];
  char brightness[8];
  snprintf(volume, sizeof volume, "%u%%", static_cast<unsigned>(settings_volume_get(app)));
  if (settings_brightness_get_mode(app) == SettingsBrightnessModeAuto) {
    snprintf(brightness, sizeof brightness, "Auto");
  } else {
    snprintf(brightness, sizeof brightness, "%u%%", static_cast<unsigned>(settings_brightness_get(app)));
  }
  // Indexed like next_scenes_parameters: 0 is the volume, 1 the brightness, and the rest are null,
  // meaning no value. The front menu gets an empty string in place of null.
  const char* values[kEntryCount] = {volume, brightness};

  gui_lock(app->gui);
  scene->front_menu = menu_alloc(app->front_scene_window);
  scene->back_menu = menu_alloc(app->back_scene_window);
  for (const MainMenuEntry& entry : kEntries) {
    const char* value = values[entry.index];
    menu_add_item(scene->front_menu, entry.front_label, value != nullptr ? value : "", entry.front_icon, entry.index,
                  menu_callback, app);
    menu_add_item(scene->back_menu, entry.back_label, value, entry.back_icon, entry.index, nullptr, nullptr);
  }
  // The menu selects by position; the entry chosen last is found by index.
  uint32_t selected = 0;
  // After FW Update was chosen menu_idx is 3, and the loop gives position 2. Without a match
  // position 0 stays selected.
  for (uint32_t position = 0; position < std::size(kEntries); ++position) {
    if (kEntries[position].index == scene->menu_idx.load()) selected = position;
  }
  menu_set_selected_item_index(scene->front_menu, selected);
  menu_set_selected_item_index(scene->back_menu, selected);
  settings_show_nav_bar(app, true);
  gui_unlock(app->gui);
}

bool settings_scene_main_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneMain* scene = data(app);
  if (event->type == SceneManagerEventTypeBack) {
    // Leaving for the title forgets the choice, so the next visit starts at Sound.
    scene->menu_idx.store(0);
    return false;  // back to the title
  }
  if (event->type != SceneManagerEventTypeCustom || event->event != SceneCustomEventMenuItemClicked) return false;
  const uint8_t index = scene->menu_idx.load();
  // Guards the two table lookups below; valid indexes are 0 to 4.
  kova_check(index < kEntryCount);
  settings_push_location(app, next_scenes_parameters[index].nav_bar_entry);
  scene_manager_next_scene(app->scene_manager, next_scenes_parameters[index].scene_id);
  return true;
}

void settings_scene_main_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneMain* scene = data(app);
  gui_lock(app->gui);
  menu_free(scene->front_menu);
  menu_free(scene->back_menu);
  gui_unlock(app->gui);
  scene->front_menu = nullptr;
  scene->back_menu = nullptr;
}
