// The animated phase name of a running session: one looping animation per
// state, and a shrinking transition from the big work sign to the small one.
#pragma once

#include <cstdint>

#include "gui/modules/anim_image/anim_image.h"

typedef enum : uint8_t {
  TimerIndicatorStateWork = 0,
  TimerIndicatorStateRest = 1,
  TimerIndicatorStateWorkBig = 2,
  TimerIndicatorStateRestBig = 3,
  TimerIndicatorStateMax = 4,  // also a new indicator's: none shown yet
} TimerIndicatorState;

typedef enum : uint8_t {
  TimerIndicatorTransitionOffToSimple = 0,
  TimerIndicatorTransitionMax = 1,
} TimerIndicatorTransition;

typedef struct {
  const char* states[TimerIndicatorStateMax];  // animation paths by state
  const char* transitions[TimerIndicatorTransitionMax];
} TimerIndicatorAnimSources;

typedef struct {
  int32_t start_width;
  int32_t end_width;
  uint32_t duration_ms;
} TimerTransitionPreset;

extern const TimerTransitionPreset timer_indicator_transition_presets[TimerIndicatorTransitionMax];

typedef struct {
  AnimImage base;
  TimerIndicatorAnimSources sources;  // own copies of the paths
  TimerIndicatorState state;
} TimerIndicator;

extern const lv_obj_class_t timer_indicator_lvgl_class;

TimerIndicator* timer_indicator_alloc(Widget* parent);
AnimImage* timer_indicator_get_anim_image(TimerIndicator* indicator);
// Copies the five paths; none may be null.
void timer_indicator_set_anim_sources(TimerIndicator* indicator, const TimerIndicatorAnimSources* sources);
// WorkBig to Work shrinks the sign through the transition; every other
// change shows the state's loop at once. A state above RestBig is a
// programming error.
void timer_indicator_set_state(TimerIndicator* indicator, TimerIndicatorState state);
