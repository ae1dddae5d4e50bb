// The start screen: the animated START / SETUP menu on the front, the same
// two items on the back.
#include "kova/core/check.h"
#include "tavo/scenes/tavo_scenes.h"

namespace {

constexpr uint32_t kMenuIdleFrames = 120;
constexpr uint32_t kMenuTransitionFrames = 10;

void tavo_scene_start_menu_callback(uint32_t index, void* context) {
  kova_assert(index < TavoSceneStartMenuIndexMax && context != nullptr);
  tavo_post_custom_event_from_gui(static_cast<TavoApp*>(context), index);
}

}  // namespace

void tavo_scene_start_on_enter(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneStart>(app);
  gui_lock(app->gui);
  widget_set_visible(timer_card_get_base(app->timer_card), false);
  widget_set_visible(nav_bar_get_base(app->nav_bar), true);
  scene->front_layout = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
  Widget* row = flex_layout_get_base(scene->front_layout);
  scene->front_logo = anim_image_alloc(row);
  anim_image_set_source(scene->front_logo, TAVO_ANIMATION("start_logo_41x16.anim"));
  anim_image_set_loop(scene->front_logo, false);
  scene->front_menu = anim_menu_alloc(row);
  anim_menu_set_callback(scene->front_menu, tavo_scene_start_menu_callback, app);
  anim_menu_set_source(scene->front_menu, TAVO_ANIMATION("start_menu_31x16.anim"), kMenuIdleFrames,
                       kMenuTransitionFrames);
  scene->back_menu = menu_alloc(app->back_window);
  menu_add_item(scene->back_menu, "START", nullptr, TAVO_IMAGE("start_12x12.bin"), TavoSceneStartMenuIndexStart, nullptr,
                nullptr);
  menu_add_item(scene->back_menu, "SETUP", nullptr, TAVO_IMAGE("setup_12x12.bin"), TavoSceneStartMenuIndexSetup, nullptr,
                nullptr);
  gui_unlock(app->gui);
  tavo_start_transition(app);
}

bool tavo_scene_start_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<TavoApp*>(context);
  if (event->type == SceneManagerEventTypeBack) return true;  // the application stays
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == TavoSceneStartMenuIndexStart) {
    gui_lock(app->gui);
    widget_set_visible(nav_bar_get_base(app->nav_bar), false);
    widget_set_visible(timer_card_get_base(app->timer_card), true);
    timer_card_show_header(app->timer_card, false);
    timer_card_show_time(app->timer_card, false);
    gui_unlock(app->gui);
    tavo_prepare_transition(app, TavoTransitionTypeSelect);
    TavoTimerConfig config;
    tavo_timer_get_config(app->tavo_timer, &config);
    scene_manager_next_scene(app->scene_manager,
                             config.mode == TavoTimerModeInterval ? TavoAppSceneIdOverview : TavoAppSceneIdTimer);
  } else if (event->event == TavoSceneStartMenuIndexSetup) {
    tavo_push_location(app, "SETUP");
    scene_manager_next_scene(app->scene_manager, TavoAppSceneIdSetup);
  }
  return true;
}

void tavo_scene_start_on_exit(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneStart>(app);
  gui_lock(app->gui);
  flex_layout_free(scene->front_layout);
  menu_free(scene->back_menu);
  gui_unlock(app->gui);
  *scene = TavoSceneStart{};
}
