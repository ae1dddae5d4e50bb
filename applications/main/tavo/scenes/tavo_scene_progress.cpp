// The progress screen after each phase of an Interval session: the cycles
// done after a work phase, the rest-done picture after a rest phase.
#include "kova/core/check.h"
#include "tavo/scenes/tavo_scenes.h"

namespace {

// Shows the result of a phase that has ended and then opens the next scene by itself. Entry asks
// the engine for its state and from it picks the picture, the lights and the delay: 4000 ms after
// work, 1500 ms after rest. A short START press cuts the wait and Back returns to the start
// screen. Exit undoes whichever branch ran.
constexpr uint32_t kWorkDoneMs = 4000;
constexpr uint32_t kRestDoneMs = 1500;

void tavo_scene_progress_run_later_callback(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  tavo_prepare_transition(app, TavoTransitionTypeAutomatic);
  scene_manager_next_scene(app->scene_manager, TavoAppSceneIdNext);
}

}  // namespace

void tavo_scene_progress_on_enter(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneProgress>(app);
  const TavoTimerState state = tavo_timer_get_state(app->tavo_timer);
  gui_lock(app->gui);
  tavo_scene_add_input_callback(app, tavo_scene_short_start_input_callback);
  gui_unlock(app->gui);
  // The engine's state is already past the phase that ended, unlike the copy the timer screen
  // keeps. Rest here therefore selects the work result and the work lights, and Work selects the
  // rest ones.
  if (state == TavoTimerStateRest || state == TavoTimerStateIdle) {
    // A work phase has just ended.
    TavoTimerCycles cycles;
    tavo_timer_get_cycles(app->tavo_timer, &cycles);
    gui_lock(app->gui);
    scene->front_progress_view = progress_view_alloc(app->front_window);
    // More done than the total (the count was lowered in the setup during
    // the session) shows as complete.
    progress_view_set_progress(scene->front_progress_view, cycles.done_count, cycles.total_count);
    gui_unlock(app->gui);
    scene->run_later = run_later(app->event_loop, tavo_scene_progress_run_later_callback, app, kWorkDoneMs);
    tavo_set_status_lights(app, TavoStatusLightsTypeWork);
  } else if (state == TavoTimerStateWork) {
    gui_lock(app->gui);
    scene->front_rest_image = image_alloc(app->front_window);
    image_set_source(scene->front_rest_image, TAVO_IMAGE("rest_done_72x16.bin"));
    gui_unlock(app->gui);
    scene->run_later = run_later(app->event_loop, tavo_scene_progress_run_later_callback, app, kRestDoneMs);
    tavo_set_status_lights(app, TavoStatusLightsTypeRest);
  } else {
    kova_crash("Fatal Error");
  }
  tavo_start_transition(app);
}

bool tavo_scene_progress_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<TavoApp*>(context);
  if (event->type == SceneManagerEventTypeBack) {
    // The engine keeps waiting: a later START resumes the phase.
    tavo_prepare_transition(app, TavoTransitionTypeDefault);
    // Goes straight to the start scene: a single step back would enter the timer scene, whose
    // entry starts the engine again.
    scene_manager_search_and_switch_to_previous_scene(app->scene_manager, TavoAppSceneIdStart);
    return true;
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  if (event->event == TavoCustomEventStartShortPressed) {
    tavo_prepare_transition(app, TavoTransitionTypeSkip);
    // Leaving runs the exit handler, which cancels the pending delayed call, so the next scene is
    // not opened twice.
    scene_manager_next_scene(app->scene_manager, TavoAppSceneIdNext);
  }
  return true;
}

void tavo_scene_progress_on_exit(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneProgress>(app);
  run_later_cancel(scene->run_later);
  scene->run_later = nullptr;
  tavo_set_status_lights(app, TavoStatusLightsTypeOff);
  gui_lock(app->gui);
  tavo_scene_remove_input_callback(app, tavo_scene_short_start_input_callback);
  // Entry creates one of the two widgets, so the other pointer is null here. Both are cleared
  // below, or a later entry through the other branch would leave a stale pointer to be freed
  // again.
  if (scene->front_progress_view != nullptr) progress_view_free(scene->front_progress_view);
  if (scene->front_rest_image != nullptr) image_free(scene->front_rest_image);
  gui_unlock(app->gui);
  scene->front_progress_view = nullptr;
  scene->front_rest_image = nullptr;
}
