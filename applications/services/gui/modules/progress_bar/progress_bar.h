// The progress bar: a fill whose width is a percentage of the bar (the
// themes colour both).
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef struct {
  Widget base;
  lv_obj_t* bar;  // the fill
} ProgressBar;

extern const lv_obj_class_t progress_bar_lvgl_class;
extern const lv_obj_class_t progress_bar_fill_lvgl_class;

ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* bar);
Widget* progress_bar_get_base(ProgressBar* bar);
// Percent of the bar's width (not clamped).
void progress_bar_set_value(ProgressBar* bar, int32_t percent);
