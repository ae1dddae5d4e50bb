// The work and rest lengths shown before an Interval session: two columns
// "WORK" and "REST" over their minutes, lit up one after the other (work
// at once for a second, then rest for a second).
#pragma once

#include <cstddef>
#include <cstdint>

#include "gui/modules/widget/widget.h"

typedef struct {
  lv_obj_t* top_label;
  lv_obj_t* bottom_label;
} OverviewLabelColumn;

typedef struct {
  Widget base;
  OverviewLabelColumn columns[2];  // work, rest
} OverviewLabel;

extern const lv_obj_class_t overview_label_lvgl_class;

OverviewLabel* overview_label_alloc(Widget* parent);
void overview_label_free(OverviewLabel* label);
void overview_label_set_intervals(OverviewLabel* label, uint32_t work_time_mn, uint32_t rest_time_mn);
// "20m", "1h", "1:30": minutes below an hour, else hours and minutes.
void overview_label_format_time(char* out, size_t size, uint32_t minutes);
