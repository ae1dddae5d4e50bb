// The one-pixel progress line of a running session: an animated image that
// slides in from the left over the trough as the value grows, and shimmers
// once on every update.
#pragma once

#include <cstdint>

#include "gui/modules/anim_image/anim_image.h"
#include "toolbox/color/color.h"

typedef struct {
  const char* file_path;  // the bar's animation
  Color trough_color;     // the part not filled
} TimerBarPreset;

typedef struct {
  Widget base;
  AnimImage* bar;
  int32_t prev_offset;  // pixels not filled at the last update
} TimerBar;

extern const lv_obj_class_t timer_bar_lvgl_class;

TimerBar* timer_bar_alloc(Widget* parent);
void timer_bar_free(TimerBar* bar);
Widget* timer_bar_get_base(TimerBar* bar);
// Loads the animation (stopped) and sets the trough colour.
void timer_bar_set_preset(TimerBar* bar, const TimerBarPreset* preset);
// A fraction 0..1 (values outside are held to it).
void timer_bar_set_value(TimerBar* bar, float value);
