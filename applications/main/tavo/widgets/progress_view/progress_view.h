// The cycle counter of a session on the front display: "DONE", a tick and
// "done/total" above a bar whose done part grows by one segment while the
// next segment blinks.
#pragma once

#include <cstdint>

#include "gui/modules/widget/widget.h"

#define PROGRESS_VIEW_TICK_IMAGE "C:/ext/apps_assets/tavo/images/tick_red_6x5.bin"

typedef struct {
  Widget base;
  lv_obj_t* progress_label;
  lv_obj_t* done_bar;
  lv_obj_t* next_bar;
  lv_obj_t* slider;
} ProgressView;

extern const lv_obj_class_t progress_view_lvgl_class;

ProgressView* progress_view_alloc(Widget* parent);
void progress_view_free(ProgressView* view);
// Done above total (the cycle count was lowered below the cycles done) is
// shown as total of total; a total of 0 shows an empty bar.
void progress_view_set_progress(ProgressView* view, uint32_t done, uint32_t total);
