// The start screen's widgets, the same in both applications but for their
// assets; each application's handlers decide where START and SETUP go.
#include <tuple>

#include "kova/core/check.h"
#include "status_app/status_app.h"

namespace {

// Must match how the menu animation is cut: two items of 120 + 10 frames take up frames 0 to 259.
constexpr uint32_t kMenuIdleFrames = 120;
constexpr uint32_t kMenuTransitionFrames = 10;

}  // namespace

void status_app_scene_start_enter(StatusApp* app, StatusAppSceneStart* scene, const StatusAppStartAssets* assets,
                                  AnimMenuCallback menu_callback, void* menu_context) {
  kova_assert(app != nullptr && scene != nullptr && assets != nullptr);
  gui_lock(app->gui);
  // status_app_scene_start_show_card swaps these two on the way out, so each entry has to swap
  // them back.
  widget_set_visible(timer_card_get_base(app->timer_card), false);
  widget_set_visible(nav_bar_get_base(app->nav_bar), true);
  scene->front_layout = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
  Widget* row = flex_layout_get_base(scene->front_layout);
  scene->front_logo = anim_image_alloc(row);
  anim_image_set_source(scene->front_logo, assets->logo);
  anim_image_set_loop(scene->front_logo, false);
  scene->front_menu = anim_menu_alloc(row);
  anim_menu_set_callback(scene->front_menu, menu_callback, menu_context);
  // Also selects item 0, so START is the current item each time the screen is entered.
  anim_menu_set_source(scene->front_menu, assets->menu, kMenuIdleFrames, kMenuTransitionFrames);
  scene->back_menu = menu_alloc(app->back_window);
  // The indexes equal the front menu's item numbers. Only the front menu is given menu_callback.
  for (auto [text, icon, index] :
       {std::tuple{"START", assets->start_icon, 0u}, std::tuple{"SETUP", assets->setup_icon, 1u}}) {
    menu_add_item(scene->back_menu, text, nullptr, icon, index, nullptr, nullptr);
  }
  gui_unlock(app->gui);
  // Comes last, when the new widgets are in place, and after the unlock, because it takes gui_lock
  // itself.
  status_app_start_transition(app);
}

void status_app_scene_start_show_card(StatusApp* app) {
  kova_assert(app != nullptr);
  gui_lock(app->gui);
  widget_set_visible(nav_bar_get_base(app->nav_bar), false);
  widget_set_visible(timer_card_get_base(app->timer_card), true);
  timer_card_show_header(app->timer_card, false);
  timer_card_show_time(app->timer_card, false);
  gui_unlock(app->gui);
}

void status_app_scene_start_exit(StatusApp* app, StatusAppSceneStart* scene) {
  kova_assert(app != nullptr && scene != nullptr);
  gui_lock(app->gui);
  // The logo and the front menu are children of this layout and are deleted with it, so they must
  // not be freed separately.
  flex_layout_free(scene->front_layout);
  menu_free(scene->back_menu);
  gui_unlock(app->gui);
  *scene = StatusAppSceneStart{};
}
