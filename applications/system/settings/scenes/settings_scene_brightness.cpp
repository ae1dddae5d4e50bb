// One brightness for the back display, the front matrix and the status
// lights, or all three following the light sensor. The front list takes
// the keys and reports; the back list follows the same keys. The status
// lights show white while the screen is open, so their brightness shows.
#include "kova/core/check.h"
#include "settings/scenes/settings_scenes.h"

namespace {

// Other scenes number their events from the same start, so these ids mean something only while
// this scene is current.
constexpr uint32_t SceneCustomEventModeChanged = SettingsCustomEventSceneEventsStart;
constexpr uint32_t SceneCustomEventBrightnessChanged = SettingsCustomEventSceneEventsStart + 1;
constexpr uint8_t kAutoModeLevel = 50;  // shown, and applied on a switch to Manual, after Auto

SettingsSceneBrightness* data(SettingsApp* app) {
  return static_cast<SettingsSceneBrightness*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// The GUI thread, lock held.
void show_level(SettingsSceneBrightness* scene, bool shown) {
  // items[0] is the Level row in both lists, so the two displays hide and show it together.
  for (VarItemListContainer* container : {&scene->front_container, &scene->back_container}) {
    lv_obj_t* level = &container->items[0]->base;
    if (shown) {
      lv_obj_remove_flag(level, LV_OBJ_FLAG_HIDDEN);
    } else {
      lv_obj_add_flag(level, LV_OBJ_FLAG_HIDDEN);
    }
  }
}

// The event carries no value: the mode is stored first and on_event loads it. Events that pile up
// in the queue therefore all apply the latest choice.
void mode_callback(VarItem* item, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneBrightness* scene = data(app);
  const auto mode = static_cast<uint8_t>(var_item_get_value(item));
  scene->mode.store(mode);
  show_level(scene, mode == SettingsBrightnessModeManual);
  settings_post_custom_event_from_gui(app, SceneCustomEventModeChanged);
}

void level_callback(VarItem* item, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  data(app)->brightness.store(static_cast<uint8_t>(var_item_get_value(item)));
  settings_post_custom_event_from_gui(app, SceneCustomEventBrightnessChanged);
}

// A null app makes a list that shows the rows but reports nothing. The back list is built that
// way, so one key press does not post the same change twice.
void list_alloc(VarItemListContainer* container, Widget* parent, uint8_t mode, uint8_t level, SettingsApp* app) {
  container->list = var_item_list_alloc(parent);
  VarItem* mode_item = var_item_list_add_selector(container->list, "Mode", nullptr, brightness_mode_names, 2,
                                                  app != nullptr ? mode_callback : nullptr, app);
  var_item_set_value(mode_item, mode);
  // Kept because show_level needs this row later; the Mode row is not needed after its value is
  // set.
  container->items[0] = var_item_list_add_spinbox(container->list, "Level", "%", 0, 100, 5,
                                                  app != nullptr ? level_callback : nullptr, app);
  var_item_set_value(container->items[0], level);
}

}  // namespace

void settings_scene_brightness_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneBrightness* scene = data(app);
  const SettingsBrightnessMode mode = settings_brightness_get_mode(app);
  // In Auto there is no level of the user's to show, so the row starts from the placeholder.
  const uint8_t level = mode == SettingsBrightnessModeAuto ? kAutoModeLevel : settings_brightness_get(app);
  // Stored before the lists exist: a switch to Manual applies scene->brightness even if the level
  // row was never touched.
  scene->mode.store(mode);
  scene->brightness.store(level);
  gui_lock(app->gui);
  list_alloc(&scene->front_container, app->front_scene_window, mode, level, app);
  list_alloc(&scene->back_container, app->back_scene_window, mode, level, nullptr);
  // Needs items[0] of both containers, so it comes after both list_alloc calls.
  show_level(scene, mode == SettingsBrightnessModeManual);
  gui_unlock(app->gui);
  status_lights_run_preset(app->status_lights, StatusLightsPresetStaticColor, color_hex_to_rgb(0xFFFFFF));
}

bool settings_scene_brightness_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneBrightness* scene = data(app);
  // False leaves the step back itself to the scene manager; only the location is popped here.
  if (event->type == SceneManagerEventTypeBack) {
    settings_pop_location(app);
    return false;
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == SceneCustomEventModeChanged) {
    if (scene->mode.load() == SettingsBrightnessModeAuto) {
      settings_brightness_set_auto_mode(app);
    } else {
      // Entered in Auto, the first switch to Manual applies 50. If the user then sets 55 and goes
      // to Auto and back, 55 is applied, since Auto leaves the stored level alone.
      settings_brightness_set(app, scene->brightness.load());
    }
    return true;
  }
  if (event->event == SceneCustomEventBrightnessChanged) {
    settings_brightness_set(app, scene->brightness.load());
    return true;
  }
  return false;
}

void settings_scene_brightness_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneBrightness* scene = data(app);
  gui_lock(app->gui);
  var_item_list_free(scene->front_container.list);
  var_item_list_free(scene->back_container.list);
  gui_unlock(app->gui);
  // The lists are gone, so the container must not keep pointers to them or to the level row.
  scene->front_container = {};
  scene->back_container = {};
  // Ends the white that on_enter switched on for this screen.
  status_lights_run_preset(app->status_lights, StatusLightsPresetOff, color_hex_to_rgb(0x000000));
}
