// The time left of a running session on the front display: minutes and
// seconds below an hour, hours and minutes with small seconds beside them
// from an hour on, and "LEFT" below.
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef struct {
  Widget base;
  lv_obj_t* top_layout;
  lv_obj_t* main_label;
  lv_obj_t* seconds_label;
  lv_obj_t* bottom_label;
} TimerLabel;

extern const lv_obj_class_t timer_label_lvgl_class;

TimerLabel* timer_label_alloc(Widget* parent);
Widget* timer_label_get_base(TimerLabel* label);
// At 0 the label also blinks.
void timer_label_set_time(TimerLabel* label, uint32_t time_s);
// Three blinks of the whole label, after half a second.
void timer_label_blink(TimerLabel* label);
