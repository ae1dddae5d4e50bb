// The setup menu (Timer, Theme) on both displays; the theme placeholder
// behind it is the skeleton's.
#include "kova/core/check.h"
#include "tavo/scenes/tavo_scenes.h"

namespace {

// Runs the setup menu: a choice on the front menu is posted as a custom event whose number is the
// item's index, and the event handler opens the matching scene. The back menu has the same rows
// but no callbacks. The chosen index is kept in the scene data across exit, so coming back selects
// the same row, while Back resets it to the first.
void tavo_scene_setup_menu_callback(uint32_t index, void* context) {
  kova_assert(index < TavoSceneSetupMenuIndexMax && context != nullptr);
  tavo_post_custom_event_from_gui(static_cast<TavoApp*>(context), index);
}

}  // namespace

void tavo_scene_setup_on_enter(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneSetup>(app);
  TavoTimerConfig config;
  tavo_timer_get_config(app->tavo_timer, &config);
  // The mode indexes the name table directly, so it must be below TavoTimerModeMax. The name is
  // the value shown beside the timer row on both displays.
  const char* mode_name = tavo_timer_get_mode_names()[config.mode];
  gui_lock(app->gui);
  scene->front_menu = menu_alloc(app->front_window);
  menu_add_item(scene->front_menu, "Timer", mode_name, TAVO_IMAGE("timer_8x8.bin"), TavoSceneSetupMenuIndexTimer,
                tavo_scene_setup_menu_callback, app);
  menu_add_item(scene->front_menu, "Theme", "", TAVO_IMAGE("theme_8x8.bin"), TavoSceneSetupMenuIndexTheme,
                tavo_scene_setup_menu_callback, app);
  menu_set_selected_item_index(scene->front_menu, scene->menu_idx);
  scene->back_menu = menu_alloc(app->back_window);
  menu_add_item(scene->back_menu, "TIMER", mode_name, TAVO_IMAGE("timer_12x12.bin"), TavoSceneSetupMenuIndexTimer,
                nullptr, nullptr);
  menu_add_item(scene->back_menu, "THEME", "", TAVO_IMAGE("theme_12x12.bin"), TavoSceneSetupMenuIndexTheme, nullptr,
                nullptr);
  menu_set_selected_item_index(scene->back_menu, scene->menu_idx);
  gui_unlock(app->gui);
}

bool tavo_scene_setup_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneSetup>(app);
  if (event->type == SceneManagerEventTypeBack) {
    scene->menu_idx = 0;
    // Removes the "SETUP" location that the start scene pushed before opening this one. Returning
    // false then leaves the scene change to the manager.
    tavo_pop_location(app);
    return false;
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  // Only the menus' indexes are kept: an engine event posted before the
  // timer screen was left may still arrive here.
  if (event->event == TavoSceneSetupMenuIndexTimer) {
    scene->menu_idx = event->event;
    // Pushed before the scene opens; the timer setup pops it on Back, which keeps the locations in
    // step with the scenes.
    tavo_push_location(app, "TIMER");
    scene_manager_next_scene(app->scene_manager, TavoAppSceneIdSetupTimer);
  } else if (event->event == TavoSceneSetupMenuIndexTheme) {
    scene->menu_idx = event->event;
    tavo_push_location(app, "THEME");
    scene_manager_next_scene(app->scene_manager, TavoAppSceneIdSetupTheme);
  }
  return true;
}

void tavo_scene_setup_on_exit(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneSetup>(app);
  gui_lock(app->gui);
  menu_free(scene->front_menu);
  menu_free(scene->back_menu);
  gui_unlock(app->gui);
  scene->front_menu = nullptr;
  scene->back_menu = nullptr;
}
