// The timer screen: it owns the engine while shown, counts down on both
// displays, and drives the sounds, the status lights and the Matter switch.
#include "kova/core/check.h"
#include "tavo/scenes/tavo_scenes.h"

namespace {

// Runs a phase on screen and leaves when the engine reports its end. The engine's callback copies
// values into the scene data inside a critical section and posts an event number; the event
// handler then reads a snapshot and updates the widgets, sounds, lights and switch. Key presses
// are likewise posted from the GUI thread and handled there. A natural end waits 1000 ms before
// the next scene, a forced one moves on at once. The callback reaches the data through
// app->scene_timer, so that pointer must be set while the callback is installed.
constexpr uint32_t kEndDelayMs = 1000;
constexpr int32_t kAddTimeMn = 5;

// What the engine last reported, copied out of the hand-over.
struct TimerView {
  TavoTimerMode mode;
  TavoTimerTime time;
  TavoTimerState state;
  bool is_force_ended;
  // True from the engine's end report until the scene exits; START is ignored meanwhile.
  bool has_ended;
};

// Copies the fields in one critical section, so a reader never sees a time or state half written
// by the engine thread. Events carry no value, so a handler that runs late gets the newest one,
// not the one that caused its event.
TimerView tavo_scene_timer_view(const TavoSceneTimer* scene) {
  KOVA_CRITICAL_ENTER();
  TimerView view{scene->timer_mode, scene->timer_time, scene->timer_state, scene->is_force_ended, scene->has_ended};
  KOVA_CRITICAL_EXIT();
  return view;
}

// The engine thread: store the value, post the event.
void tavo_scene_timer_event_callback(const TavoTimerEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  auto* app = static_cast<TavoApp*>(context);
  // Read without a null check: entry sets the pointer before installing the callback, and exit
  // removes the callback before clearing it.
  TavoSceneTimer* scene = app->scene_timer;
  uint32_t custom = 0;
  KOVA_CRITICAL_ENTER();
  switch (event->type) {
    case TavoTimerEventTypeTick:
      scene->timer_time = event->time;
      custom = TavoCustomEventTimerTick;
      break;
    case TavoTimerEventTypeModeChanged:
      scene->timer_mode = event->mode;
      custom = TavoCustomEventTimerModeChanged;
      break;
    case TavoTimerEventTypeStateChanged:
      scene->timer_state = event->state;
      custom = TavoCustomEventTimerStateChanged;
      break;
    case TavoTimerEventTypeIntervalEnded:
      scene->is_force_ended = event->is_force_ended;
      scene->has_ended = true;
      custom = TavoCustomEventTimerIntervalEnded;
      break;
    default: break;
  }
  KOVA_CRITICAL_EXIT();
  // Posted after the section, when the new value can already be read. Zero marks an event type
  // that has no handler here, and nothing is sent for it.
  if (custom != 0) tavo_send_custom_event(app, custom);
}

// The GUI thread, gui_lock held.
bool tavo_scene_timer_input_callback(const InputEvent* event, void* context) {
  kova_assert(event != nullptr && context != nullptr);
  // Other press types and keys are not consumed and stay available to the rest of the input
  // handling.
  if (event->type != InputTypeShort) return false;
  uint32_t custom;
  switch (event->key) {
    case InputKeyUp: custom = TavoCustomEventTimeIncrement; break;
    case InputKeyDown: custom = TavoCustomEventTimeDecrement; break;
    case InputKeyOk: custom = TavoCustomEventTimerSkip; break;
    case InputKeyStart: custom = TavoCustomEventTimerToggle; break;
    default: return false;
  }
  // The work is left to the event handler because its functions take gui_lock themselves, and this
  // callback already runs with it held.
  tavo_post_custom_event_from_gui(static_cast<TavoApp*>(context), custom);
  return true;
}

void tavo_scene_timer_update_tick(TavoApp* app, TavoSceneTimer* scene) {
  const TavoTimerTime time = tavo_scene_timer_view(scene).time;
  const uint32_t total = time.elapsed_s + time.remain_s;
  // The share of the phase already done: 60 s elapsed with 180 s remaining gives 60 / 240 = 0.25.
  // A total of zero gives a full bar instead of a division by zero.
  const float ratio = total == 0 ? 1.0f : static_cast<float>(time.elapsed_s) / static_cast<float>(total);
  gui_lock(app->gui);
  if (widget_is_visible(timer_bar_get_base(scene->timer_bar))) timer_bar_set_value(scene->timer_bar, ratio);
  timer_label_set_time(scene->timer_label, time.remain_s);
  timer_card_set_time(app->timer_card, time.remain_s);
  gui_unlock(app->gui);
  // The tick sounds at 3, 2 and 1 seconds remaining and the finish sound at 0.
  if (time.remain_s == 0) {
    tavo_play_sound(app, TAVO_SOUND("countdown_finish.snd"));
  } else if (time.remain_s <= 3) {
    tavo_play_sound(app, TAVO_SOUND("countdown_tick.snd"));
  }
}

void tavo_scene_timer_update_timer_mode(TavoApp* app, TavoSceneTimer* scene) {
  const TavoTimerMode mode = tavo_scene_timer_view(scene).mode;
  const bool shown = mode != TavoTimerModeInfinite;
  gui_lock(app->gui);
  // Infinite places the row at (1, 1), Simple at (0, 1) and Interval at (0, 0). Infinite also
  // hides the label, the bar and the card's time, as it has no remaining time to show.
  widget_set_pos(flex_layout_get_base(scene->front_flex), mode == TavoTimerModeInfinite ? 1 : 0,
                 mode == TavoTimerModeInterval ? 0 : 1);
  widget_set_visible(timer_label_get_base(scene->timer_label), shown);
  widget_set_visible(timer_bar_get_base(scene->timer_bar), shown);
  timer_card_show_time(app->timer_card, shown);
  gui_unlock(app->gui);
}

// Pause wins over the phase. When not paused, a state other than Work or Rest leaves the lights as
// they were.
void tavo_scene_timer_update_lights(TavoApp* app, const TavoSceneTimer* scene, TavoTimerState state) {
  if (scene->is_paused) {
    tavo_set_status_lights(app, TavoStatusLightsTypeOff);
  } else if (state == TavoTimerStateWork) {
    tavo_set_status_lights(app, TavoStatusLightsTypeWork);
  } else if (state == TavoTimerStateRest) {
    tavo_set_status_lights(app, TavoStatusLightsTypeRest);
  }
}

// The switch is on during unpaused work; rest, idle and pause turn it off.
void tavo_scene_timer_update_matter(TavoApp* app, const TavoSceneTimer* scene, TavoTimerState state) {
  tavo_set_matter(app, state == TavoTimerStateWork && !scene->is_paused);
}

void tavo_scene_timer_update_timer_state(TavoApp* app, TavoSceneTimer* scene) {
  // The mode is needed as well as the state. The engine reports ModeChanged before StateChanged,
  // so the stored mode is current by the time this runs.
  const TimerView view = tavo_scene_timer_view(scene);
  gui_lock(app->gui);
  if (view.state == TavoTimerStateWork) {
    timer_indicator_set_state(scene->timer_indicator, view.mode == TavoTimerModeInfinite ? TimerIndicatorStateWorkBig
                                                                                         : TimerIndicatorStateWork);
    if (view.mode == TavoTimerModeInterval) timer_bar_set_preset(scene->timer_bar, &tavo_progress_bar[0]);
  } else if (view.state == TavoTimerStateRest) {
    // Only Interval sessions rest (a mode changed in the setup ends the
    // session in progress, so none resumes in another mode).
    kova_assert(view.mode == TavoTimerModeInterval);
    timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateRest);
    timer_bar_set_preset(scene->timer_bar, &tavo_progress_bar[1]);
  }
  gui_unlock(app->gui);
  tavo_scene_timer_update_lights(app, scene, view.state);
  tavo_scene_timer_update_matter(app, scene, view.state);
}

void tavo_scene_timer_toggle_pause(TavoApp* app, TavoSceneTimer* scene) {
  // Flipped first because the overlay, the lights and the switch below are all derived from the
  // new value. The engine is toggled last and keeps no part in this flag, so the two stay in step
  // only if pausing goes through this function.
  scene->is_paused = !scene->is_paused;
  gui_lock(app->gui);
  pause_overlay_show(scene->pause_overlay, scene->is_paused);
  timer_card_show_header(app->timer_card, !scene->is_paused);
  AnimImage* indicator = timer_indicator_get_anim_image(scene->timer_indicator);
  if (scene->is_paused) {
    anim_image_stop(indicator);
  } else {
    anim_image_start(indicator);
  }
  gui_unlock(app->gui);
  const TavoTimerState state = tavo_scene_timer_view(scene).state;
  tavo_scene_timer_update_lights(app, scene, state);
  tavo_scene_timer_update_matter(app, scene, state);
  tavo_timer_toggle(app->tavo_timer);
}

void tavo_scene_timer_handle_skip(TavoApp* app, TavoSceneTimer* scene) {
  // Outside Interval mode, or while paused, the key does nothing. This function does not change
  // the scene itself; that waits for the engine's IntervalEnded event.
  if (tavo_scene_timer_view(scene).mode != TavoTimerModeInterval || scene->is_paused) return;
  tavo_prepare_transition(app, TavoTransitionTypeSkip);
  tavo_start_transition(app);
  tavo_timer_skip(app->tavo_timer);
}

void tavo_scene_timer_run_later_callback(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  // A forced end takes priority over the phase, so a skipped rest gets the Skip transition and not
  // RestDone. This function also runs directly, without the delay, when the end was forced.
  const TimerView view = tavo_scene_timer_view(app->scene_timer);
  // The state still names the phase that has just ended: the engine sends
  // no StateChanged at a boundary.
  tavo_prepare_transition(app, view.is_force_ended                ? TavoTransitionTypeSkip
                               : view.state == TavoTimerStateRest ? TavoTransitionTypeRestDone
                                                                  : TavoTransitionTypeWorkDone);
  scene_manager_next_scene(app->scene_manager,
                           view.mode == TavoTimerModeInterval ? TavoAppSceneIdProgress : TavoAppSceneIdNext);
}

void tavo_scene_timer_go_to_progress_scene(TavoApp* app, TavoSceneTimer* scene) {
  if (tavo_scene_timer_view(scene).is_force_ended) {
    tavo_scene_timer_run_later_callback(app);
    return;
  }
  // One end is expected per visit to the scene; a second would overwrite the handle and leave the
  // first delayed call impossible to cancel.
  kova_assert(scene->run_later == nullptr);
  scene->run_later = run_later(app->event_loop, tavo_scene_timer_run_later_callback, app, kEndDelayMs);
}

void tavo_scene_timer_handle_back(TavoApp* app, TavoSceneTimer* scene) {
  // Back during a pause resumes the countdown and stays on the screen. A further Back, now
  // unpaused, stops the engine and returns to the start scene.
  if (scene->is_paused) {
    tavo_scene_timer_toggle_pause(app, scene);
    return;
  }
  tavo_timer_stop(app->tavo_timer);
  tavo_prepare_transition(app, TavoTransitionTypeDefault);
  scene_manager_search_and_switch_to_previous_scene(app->scene_manager, TavoAppSceneIdStart);
}

}  // namespace

void tavo_scene_timer_on_enter(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneTimer>(app);
  gui_lock(app->gui);
  tavo_scene_add_input_callback(app, tavo_scene_timer_input_callback);
  scene->front_flex = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
  flex_layout_set_spacing(scene->front_flex, 2);
  Widget* row = flex_layout_get_base(scene->front_flex);
  scene->timer_indicator = timer_indicator_alloc(row);
  timer_indicator_set_anim_sources(scene->timer_indicator, &tavo_indicator_anim_sources);
  scene->timer_label = timer_label_alloc(row);
  scene->timer_bar = timer_bar_alloc(app->front_window);
  widget_set_pos(timer_bar_get_base(scene->timer_bar), 1, 15);
  scene->pause_overlay = pause_overlay_alloc(app->front_window);
  timer_card_show_header(app->timer_card, true);
  gui_unlock(app->gui);
  // The order matters: the widgets exist and the pointer is set before the callback is installed,
  // and the callback is installed before the start, whose first reports fill the screen.
  app->scene_timer = scene;
  tavo_timer_set_callback(app->tavo_timer, tavo_scene_timer_event_callback, app);
  // The engine answers at once with ModeChanged, StateChanged and Tick.
  tavo_timer_start(app->tavo_timer);
  tavo_start_transition(app);
}

bool tavo_scene_timer_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneTimer>(app);
  if (event->type == SceneManagerEventTypeBack) {
    tavo_scene_timer_handle_back(app, scene);
    return true;
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  switch (event->event) {
    case TavoCustomEventTimerTick: tavo_scene_timer_update_tick(app, scene); break;
    case TavoCustomEventTimerModeChanged: tavo_scene_timer_update_timer_mode(app, scene); break;
    case TavoCustomEventTimerStateChanged: tavo_scene_timer_update_timer_state(app, scene); break;
    case TavoCustomEventTimerIntervalEnded: tavo_scene_timer_go_to_progress_scene(app, scene); break;
    case TavoCustomEventTimerToggle:
      // Start in the second between a phase's end and the next screen
      // would pause a phase that no longer counts.
      if (!tavo_scene_timer_view(scene).has_ended) tavo_scene_timer_toggle_pause(app, scene);
      break;
    case TavoCustomEventTimerSkip: tavo_scene_timer_handle_skip(app, scene); break;
    // Up passes 5 and Down passes -5; no limit is applied here.
    case TavoCustomEventTimeIncrement: tavo_timer_add_time(app->tavo_timer, kAddTimeMn); break;
    case TavoCustomEventTimeDecrement: tavo_timer_add_time(app->tavo_timer, -kAddTimeMn); break;
    default: break;
  }
  return true;
}

void tavo_scene_timer_on_exit(void* context) {
  auto* app = static_cast<TavoApp*>(context);
  auto* scene = tavo_scene_data<TavoSceneTimer>(app);
  tavo_set_status_lights(app, TavoStatusLightsTypeOff);
  tavo_set_matter(app, false);
  // A blocking call: no engine event writes into the data after it.
  tavo_timer_set_callback(app->tavo_timer, nullptr, nullptr);
  app->scene_timer = nullptr;
  // Still set after a natural end. The delayed call reads app->scene_timer, so it must not run
  // once that is null.
  if (scene->run_later != nullptr) {
    run_later_cancel(scene->run_later);
    scene->run_later = nullptr;
  }
  // The flags are cleared so that the next phase starts unpaused and accepts START.
  scene->is_force_ended = false;
  scene->has_ended = false;
  scene->is_paused = false;
  gui_lock(app->gui);
  tavo_scene_remove_input_callback(app, tavo_scene_timer_input_callback);
  timer_card_show_header(app->timer_card, false);
  timer_card_show_time(app->timer_card, false);
  // The indicator and the label were created inside this row and get no free call of their own;
  // their pointers are just cleared below.
  flex_layout_free(scene->front_flex);
  timer_bar_free(scene->timer_bar);
  pause_overlay_free(scene->pause_overlay);
  gui_unlock(app->gui);
  scene->front_flex = nullptr;
  scene->timer_indicator = nullptr;
  scene->timer_label = nullptr;
  scene->timer_bar = nullptr;
  scene->pause_overlay = nullptr;
}
