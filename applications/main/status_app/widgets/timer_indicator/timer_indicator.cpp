/*
 * Plays a looping animation for the current state, and for the change from WorkBig to Work first
 * runs a transition animation while the widget narrows. The paths must be set before the first
 * state, which set_state checks. The new state is stored before the transition starts, because the
 * completion callback reads it to choose the loop that follows.
 */
#include "status_app/widgets/timer_indicator/timer_indicator.h"

#include <cstdlib>
#include <cstring>

#include "kova/core/check.h"

// Indexed by TimerIndicatorTransition, so the rows must keep the enum's order.
const TimerTransitionPreset timer_indicator_transition_presets[TimerIndicatorTransitionMax] = {
    {70, 40, 666},  // OffToSimple
};

namespace {

void set_width(void* obj, int32_t value) { lv_obj_set_width(static_cast<lv_obj_t*>(obj), value); }

void show_loop(TimerIndicator* t, const char* path) {
  anim_image_set_source(&t->base, path);
  anim_image_set_loop(&t->base, true);
}

void transition_completed(lv_anim_t* a) {
  // Reads the state as it is now, so a state set during the shrink is the one that loops
  // afterwards. The width then returns to content size, as the animation has left it fixed at the
  // end width.
  auto* t = static_cast<TimerIndicator*>(a->var);
  show_loop(t, t->sources.states[t->state]);
  lv_obj_set_width(&t->base.base.base, LV_SIZE_CONTENT);
}

void free_sources(TimerIndicator* t) {
  for (const char*& path : t->sources.states) free(const_cast<char*>(path));
  for (const char*& path : t->sources.transitions) free(const_cast<char*>(path));
  // Nulling the pointers lets this run again, from the next set_anim_sources or the destructor,
  // without a double free.
  t->sources = {};
}

void timer_indicator_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* t = reinterpret_cast<TimerIndicator*>(obj);
  t->sources = {};
  // Max differs from WorkBig, so the first set_state cannot start the shrink.
  t->state = TimerIndicatorStateMax;
}

void timer_indicator_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* t = reinterpret_cast<TimerIndicator*>(obj);
  // Stopped before the paths are freed, since the completion callback reads them.
  lv_anim_delete(t, set_width);
  free_sources(t);
}

TimerIndicator* checked(TimerIndicator* indicator) {
  kova_check(indicator != nullptr);
  return indicator;
}

}  // namespace

const lv_obj_class_t timer_indicator_lvgl_class = {
    &anim_image_lvgl_class,
    timer_indicator_lvgl_constructor,
    timer_indicator_lvgl_destructor,
    nullptr,
    "widget-timer-indicator",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(TimerIndicator),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TimerIndicator* timer_indicator_alloc(Widget* parent) {
  kova_check(parent != nullptr);
  return reinterpret_cast<TimerIndicator*>(widget_object_alloc(&timer_indicator_lvgl_class, parent));
}

AnimImage* timer_indicator_get_anim_image(TimerIndicator* indicator) { return &checked(indicator)->base; }

void timer_indicator_set_anim_sources(TimerIndicator* indicator, const TimerIndicatorAnimSources* sources) {
  TimerIndicator* t = checked(indicator);
  kova_check(sources != nullptr);
  for (const char* path : sources->states) kova_check(path != nullptr);
  for (const char* path : sources->transitions) kova_check(path != nullptr);
  // The old copies go first, so the argument must not be the indicator's own sources.
  free_sources(t);
  for (size_t i = 0; i < TimerIndicatorStateMax; ++i) t->sources.states[i] = strdup(sources->states[i]);
  for (size_t i = 0; i < TimerIndicatorTransitionMax; ++i) t->sources.transitions[i] = strdup(sources->transitions[i]);
}

void timer_indicator_set_state(TimerIndicator* indicator, TimerIndicatorState state) {
  TimerIndicator* t = checked(indicator);
  kova_check(state < TimerIndicatorStateMax);
  kova_check(t->sources.states[state] != nullptr);
  // Compares with the old state, so it has to come before the assignment.
  bool shrink = t->state == TimerIndicatorStateWorkBig && state == TimerIndicatorStateWork;
  t->state = state;
  if (!shrink) {
    show_loop(t, t->sources.states[state]);
    return;
  }
  anim_image_set_source(&t->base, t->sources.transitions[TimerIndicatorTransitionOffToSimple]);
  anim_image_set_loop(&t->base, false);
  const TimerTransitionPreset& preset = timer_indicator_transition_presets[TimerIndicatorTransitionOffToSimple];
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, t);
  lv_anim_set_exec_cb(&a, set_width);
  lv_anim_set_values(&a, preset.start_width, preset.end_width);
  lv_anim_set_duration(&a, preset.duration_ms);
  lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
  // Control points are in 1024ths, here about (0.3, 0) and (0.3, 1). Half the change is done after
  // 35 % of the time: about 233 ms in, the width is 55.
  lv_anim_set_bezier3_param(&a, 307, 0, 307, 1024);
  lv_anim_set_completed_cb(&a, transition_completed);
  // LVGL copies the descriptor, so a local will do, and it replaces a running animation with the
  // same variable and callback.
  lv_anim_start(&a);
}
