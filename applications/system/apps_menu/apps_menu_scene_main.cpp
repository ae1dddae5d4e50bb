// The menu of applications: one entry, the clock, started through the desktop.
#include "apps_menu/apps_menu_i.h"
#include "kova/core/check.h"
#include "kova/core/record.h"

namespace {

// Scene events start at 2, clear of LaunchMain (0) and AboutToExit (1), which share the same
// queue.
constexpr uint32_t kSceneCustomEventMenuItemClicked = AppsMenuCustomEventSceneEventsStart;

// Gives the data of whichever scene is current, so it is right only inside this scene's handlers.
// The menu's callback gets its scene through the context instead.
AppsMenuSceneMain* scene_data(AppsMenu* app) {
  return static_cast<AppsMenuSceneMain*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// The GUI thread, lock held (the menu's choice): store and post, never wait.
void main_menu_callback(uint32_t index, void* context) {
  auto* scene = static_cast<AppsMenuSceneMain*>(context);
  // Stored before the post, so main_event finds the index in place. If the post is dropped because
  // a choice is waiting, that waiting event acts on this newer index.
  scene->menu_idx = static_cast<uint8_t>(index);
  apps_menu_post_custom_event_from_gui(scene->app, kSceneCustomEventMenuItemClicked);
}

void main_enter(void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  AppsMenuSceneMain* scene = scene_data(app);
  // Set before the menus exist, because main_menu_callback reads it.
  scene->app = app;
  gui_lock(app->gui);
  scene->front_menu = menu_alloc(app->front_scene_window);
  menu_add_item(scene->front_menu, "Clock", nullptr, APPS_MENU_IMAGES "clock_front_8x8.bin",
                AppsSceneMainMenuIndexClock, main_menu_callback, scene);
  scene->back_menu = menu_alloc(app->back_scene_window);
  // No callback here: the back menu only shows the entry, and a choice comes from the front menu
  // alone.
  menu_add_item(scene->back_menu, "CLOCK", nullptr, APPS_MENU_IMAGES "clock_back_12x12.bin",
                AppsSceneMainMenuIndexClock, nullptr, nullptr);
  menu_set_selected_item_index(scene->front_menu, scene->menu_idx);
  menu_set_selected_item_index(scene->back_menu, scene->menu_idx);
  widget_set_visible(nav_bar_get_base(app->back_nav_bar), true);
  gui_unlock(app->gui);
}

bool main_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  if (event->type != SceneManagerEventTypeCustom || event->event != kSceneCustomEventMenuItemClicked) return false;
  // The clock is the only entry, with index 0. A second entry needs its own branch here, or
  // choosing it fails this check.
  kova_check(scene_data(app)->menu_idx == AppsSceneMainMenuIndexClock);
  auto* desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
  desktop_replace_current_app(desktop, "clock", nullptr);
  kova_record_close(RECORD_DESKTOP);
  return true;
}

void main_exit(void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  AppsMenuSceneMain* scene = scene_data(app);
  // The menu's callback runs with this lock held, so none can be using the scene while its menus
  // are freed.
  gui_lock(app->gui);
  menu_free(scene->front_menu);
  menu_free(scene->back_menu);
  gui_unlock(app->gui);
}

}  // namespace

const Scene apps_menu_scene_main = {main_enter, main_exit, main_event, sizeof(AppsMenuSceneMain)};
