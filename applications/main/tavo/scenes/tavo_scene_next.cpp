// The next screen: waits for Start to begin the coming phase (on its
// release), or reports the end of the session.
#include "kova/core/check.h"
#include "tavo/scenes/tavo_scenes.h"

namespace {

// The waiting frames and the pressed frames follow each other in one file, 0 to 179 and then 180
// to 185. The same numbers are used for whichever file is chosen, so all three files need this
// layout.
constexpr uint32_t kWaitingLastFrame = 179;
constexpr uint32_t kPressedFirstFrame = 180;
constexpr uint32_t kPressedLastFrame = 185;

// Indexed by the engine's state: the phase waiting, or Idle when over.
constexpr const char* front_anim_file_path[TavoTimerStateMax] = {
    TAVO_ANIMATION("finish_waiting_72x16.anim"),
    TAVO_ANIMATION("tavo_waiting_72x16.anim"),
    TAVO_ANIMATION("rest_waiting_72x16.anim"),
};

// Only posts events; the scene changes happen in on_event. Other keys, and Start events other than
// press and release, return false.
bool tavo_scene_next_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  if (event->key != InputKeyStart) return false;
  auto* app = static_cast<TavoApp*>(context);
  if (event->type == InputTypePress) {
    tavo_post_custom_event_from_gui(app, TavoCustomEventStartPressed);
  } else if (event->type == InputTypeRelease) {
    tavo_post_custom_event_from_gui(app, TavoCustomEventStartReleased);
  } else {
    return false;
  }
  return true;
}

}  // namespace

void tavo_scene_next_on_enter(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneNext>(app);
  // Kept for the whole visit, so the picture shown here and the destination chosen on release come
  // from the same state. The assert guards the index into the path table.
  scene->timer_state = tavo_timer_get_state(app->tavo_timer);
  kova_assert(scene->timer_state < TavoTimerStateMax);
  gui_lock(app->gui);
  tavo_scene_add_input_callback(app, tavo_scene_next_input_callback);
  scene->front_anim = anim_image_alloc(app->front_window);
  anim_image_set_source(scene->front_anim, front_anim_file_path[scene->timer_state]);
  anim_image_set_range(scene->front_anim, 0, kWaitingLastFrame, true, false);
  gui_unlock(app->gui);
  if (scene->timer_state == TavoTimerStateIdle) tavo_play_sound(app, TAVO_SOUND("session_completed.snd"));
  // Completes the tavo_prepare_transition made before a scene switch, as in on_event below, once
  // this screen's picture is in place.
  tavo_start_transition(app);
}

bool tavo_scene_next_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneNext>(app);
  if (event->type == SceneManagerEventTypeBack) {
    // Leaving by Back gives up the waiting phase too, so the engine is stopped before the switch
    // to the start screen.
    tavo_timer_stop(app->tavo_timer);
    tavo_prepare_transition(app, TavoTransitionTypeDefault);
    scene_manager_search_and_switch_to_previous_scene(app->scene_manager, TavoAppSceneIdStart);
    return true;
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  // on_exit sets front_anim to null, and this test keeps a press from using the freed image.
  if (event->event == TavoCustomEventStartPressed && scene->front_anim != nullptr) {
    gui_lock(app->gui);
    anim_image_set_range(scene->front_anim, kPressedFirstFrame, kPressedLastFrame, false, false);
    gui_unlock(app->gui);
  } else if (event->event == TavoCustomEventStartReleased) {
    // The timer screen's entry starts the engine, which resumes the phase
    // that waits.
    if (scene->timer_state == TavoTimerStateIdle) {
      tavo_prepare_transition(app, TavoTransitionTypeDefault);
      scene_manager_search_and_switch_to_previous_scene(app->scene_manager, TavoAppSceneIdStart);
    } else {
      // Idle was handled above, so a state other than Work means Rest here.
      tavo_prepare_transition(
          app, scene->timer_state == TavoTimerStateWork ? TavoTransitionTypeWork : TavoTransitionTypeRest);
      scene_manager_search_and_switch_to_previous_scene(app->scene_manager, TavoAppSceneIdTimer);
    }
  }
  return true;
}

// The input callback and the image go under one lock, and the pointer is cleared for the test in
// on_event.
void tavo_scene_next_on_exit(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneNext>(app);
  gui_lock(app->gui);
  tavo_scene_remove_input_callback(app, tavo_scene_next_input_callback);
  anim_image_free(scene->front_anim);
  gui_unlock(app->gui);
  scene->front_anim = nullptr;
}
