// The title screen: "APPS" on both displays; Ok or Start opens the menu.
#include "apps_menu/apps_menu_i.h"
#include "kova/core/record.h"

namespace {

// Indexed directly by the animation type in run_icon_anim, so the rows must stay in the enum's
// order. None starts and stops on frame 59, the last frame of Enter, which shows the finished icon
// without motion; Exit goes on from frame 60.
constexpr AppsMenuSceneStartInOutAnimInfo in_out_anim_infos[] = {
    {59, 59},  // None
    {0, 59},   // Enter
    {60, 67},  // Exit
};

constexpr uint32_t kFirstWaveMs = 1000;
constexpr uint32_t kWaveEveryMs = 5000;

// Looks up the data of whichever scene is current, so it is right only while the title scene is
// the current one.
AppsMenuSceneStart* scene_data(AppsMenu* app) {
  return static_cast<AppsMenuSceneStart*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Touches the front card, so the caller must hold the GUI lock, as start_enter and start_event do.
void run_icon_anim(AppsMenuSceneStart* scene, AppsMenuSceneStartInOutAnimType type) {
  anim_title_card_run_icon_anim(scene->front_card, in_out_anim_infos[type].icon_start,
                                in_out_anim_infos[type].icon_stop);
}

// The GUI thread, lock held: never waits (see apps_menu.h).
bool start_input_callback(const InputEvent* event, void* context) {
  if (event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
  // The scene change is left to start_event, which gets this event later, outside the input
  // callback.
  apps_menu_post_custom_event_from_gui(static_cast<AppsMenu*>(context), AppsMenuCustomEventLaunchMain);
  return true;
}

// The wave 1 s after entering, then every 5 s.
void start_timer_callback(void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  AppsMenuSceneStart* scene = scene_data(app);
  gui_lock(app->gui);
  anim_title_card_run_background_anim(scene->front_card);
  gui_unlock(app->gui);
  // The timer is periodic, so one restart at the first expiry is enough to change its period:
  // waves come about 1, 6 and 11 s after entering.
  if (scene->is_timer_initial_run) {
    scene->is_timer_initial_run = false;
    kova_event_loop_timer_start(scene->timer, kWaveEveryMs);
  }
}

void start_enter(void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  AppsMenuSceneStart* scene = scene_data(app);
  gui_lock(app->gui);
  gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), start_input_callback, app);
  scene->front_card = anim_title_card_alloc(app->front_scene_window);
  anim_title_card_set_title(scene->front_card, "APPS");
  anim_title_card_set_icon(scene->front_card, APPS_MENU_ANIMATIONS "apps_menu_front_13x13.anim");
  // The flag lives in the scene data and is read before it is set, so that data must start zeroed
  // and outlast start_exit. On a return to the title the icon stands still at frame 59 instead of
  // playing frames 0 to 59 again.
  run_icon_anim(scene,
                scene->is_not_first_enter ? AppsMenuSceneStartInOutAnimTypeNone : AppsMenuSceneStartInOutAnimTypeEnter);
  scene->is_not_first_enter = true;
  scene->back_card = title_card_alloc(app->back_scene_window);
  title_card_set_title(scene->back_card, "APPS");
  title_card_set_icon(scene->back_card, APPS_MENU_IMAGES "apps_menu_back_18x18.bin");
  widget_set_visible(nav_bar_get_base(app->back_nav_bar), false);
  gui_unlock(app->gui);
  scene->timer =
      kova_event_loop_timer_alloc(app->event_loop, start_timer_callback, KovaEventLoopTimerTypePeriodic, app);
  // Set before the timer starts, so that the first expiry sees it and switches to the longer
  // period.
  scene->is_timer_initial_run = true;
  kova_event_loop_timer_start(scene->timer, kFirstWaveMs);
}

bool start_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  if (event->type == SceneManagerEventTypeBack) return true;  // the title cannot be left with Back
  if (event->type != SceneManagerEventTypeCustom) return false;
  switch (event->event) {
    case AppsMenuCustomEventLaunchMain: scene_manager_next_scene(app->scene_manager, AppsMenuSceneIdMain); return true;
    case AppsMenuCustomEventAboutToExit:
      gui_lock(app->gui);
      run_icon_anim(scene_data(app), AppsMenuSceneStartInOutAnimTypeExit);
      gui_unlock(app->gui);
      return true;
    default: return false;
  }
}

void start_exit(void* context) {
  auto* app = static_cast<AppsMenu*>(context);
  AppsMenuSceneStart* scene = scene_data(app);
  // The timer goes before the cards because its callback draws on front_card.
  kova_event_loop_timer_stop(scene->timer);
  kova_event_loop_timer_free(scene->timer);
  gui_lock(app->gui);
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), start_input_callback);
  anim_title_card_free(scene->front_card);
  title_card_free(scene->back_card);
  gui_unlock(app->gui);
}

}  // namespace

const Scene apps_menu_scene_start = {start_enter, start_exit, start_event, sizeof(AppsMenuSceneStart)};
