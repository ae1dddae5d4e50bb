// The overview before an Interval session: the work and rest lengths for
// a moment, then the timer screen (at once on Short Start).
#include "kova/core/check.h"
#include "tavo/scenes/tavo_scenes.h"

namespace {

// Shows the work and rest lengths for 2250 ms and then moves on to the timer scene. Entry builds
// the animation and the label and arms a delayed call; that call, or a short START press before
// it, opens the timer scene, with a different transition for the two ways. Exit cancels the
// delayed call, frees both widgets and resets the scene data for the next entry.
constexpr uint32_t kOverviewMs = 2250;

void tavo_scene_overview_run_later_callback(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  tavo_prepare_transition(app, TavoTransitionTypeAutomatic);
  scene_manager_next_scene(app->scene_manager, TavoAppSceneIdTimer);
}

}  // namespace

void tavo_scene_overview_on_enter(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneOverview>(app);
  TavoTimerConfig config;
  tavo_timer_get_config(app->tavo_timer, &config);
  gui_lock(app->gui);
  tavo_scene_add_input_callback(app, tavo_scene_short_start_input_callback);
  scene->front_bg_anim = anim_image_alloc(app->front_window);
  anim_image_set_source(scene->front_bg_anim, TAVO_ANIMATION("overview_72x16.anim"));
  anim_image_set_loop(scene->front_bg_anim, false);
  scene->front_overview_label = overview_label_alloc(app->front_window);
  overview_label_set_intervals(scene->front_overview_label, config.work_time_mn, config.rest_time_mn);
  gui_unlock(app->gui);
  // Armed once the label has its values. The exit handler cancels it, so leaving by START or Back
  // within the 2250 ms does not bring a second move to the timer scene.
  scene->run_later = run_later(app->event_loop, tavo_scene_overview_run_later_callback, app, kOverviewMs);
  tavo_start_transition(app);
}

bool tavo_scene_overview_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<TavoApp*>(context);
  if (event->type == SceneManagerEventTypeBack) {
    // Not consumed: the manager returns to the start screen, whose entry
    // starts the transition.
    tavo_prepare_transition(app, TavoTransitionTypeDefault);
    return false;
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == TavoCustomEventStartShortPressed) {
    tavo_prepare_transition(app, TavoTransitionTypeSkip);
    scene_manager_next_scene(app->scene_manager, TavoAppSceneIdTimer);
  }
  // Other custom events are consumed without action, so a late one goes no further.
  return true;
}

void tavo_scene_overview_on_exit(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneOverview>(app);
  run_later_cancel(scene->run_later);
  gui_lock(app->gui);
  tavo_scene_remove_input_callback(app, tavo_scene_short_start_input_callback);
  anim_image_free(scene->front_bg_anim);
  overview_label_free(scene->front_overview_label);
  gui_unlock(app->gui);
  *scene = TavoSceneOverview{};
}
