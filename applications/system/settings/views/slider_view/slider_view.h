// The slider view: a value between a left and a right arrow, an optional
// picture chosen by the value, and a bar below that shows the value in its
// range. Short Up adds the step and Short Down takes it away, clamped to the
// range; each change redraws the view and calls the callback. A key that
// would move the value past a limit is not consumed, so it can reach others.
#pragma once

#include <cstdint>
#include <vector>

#include "gui/modules/widget/widget.h"

typedef void (*SliderViewCallback)(int32_t value, void* context);

typedef struct {
  int32_t level;
  lv_obj_t* image;
} SliderViewLevelImage;

typedef struct {
  Widget base;
  lv_obj_t* bar;
  lv_obj_t* row;
  lv_obj_t* left_arrow_label;
  lv_obj_t* value_label;
  lv_obj_t* right_arrow_label;
  lv_obj_t* active_image;                           // null: none shown
  std::vector<SliderViewLevelImage>* level_images;  // in the order added
  char* suffix;                                     // owned copy; null: none
  int32_t min_value;
  int32_t max_value;
  int32_t step;
  int32_t value;
  SliderViewCallback callback;
  void* context;
} SliderView;

extern const lv_obj_class_t slider_view_lvgl_class;

SliderView* slider_view_alloc(Widget* parent);
void slider_view_free(SliderView* view);
Widget* slider_view_get_base(SliderView* view);
// max below min is a programming error; the value is clamped into the range.
void slider_view_set_range(SliderView* view, int32_t min, int32_t max);
// A step of 0 or less is a programming error.
void slider_view_set_step(SliderView* view, int32_t step);
// Clamped into the range; the callback is not called.
void slider_view_set_value(SliderView* view, int32_t value);
int32_t slider_view_get_value(const SliderView* view);
// Copied; null: none.
void slider_view_set_suffix(SliderView* view, const char* suffix);
// A horizontal gradient of the bar's filled part, left to right.
void slider_view_set_bar_gradient(SliderView* view, Color start, Color end);
// The first image, in the order added, whose level is at most the value is
// shown. `path` as an image source takes it ("C:/ext/...").
void slider_view_add_level_image(SliderView* view, int32_t level, const char* path);
void slider_view_set_callback(SliderView* view, SliderViewCallback callback, void* context);
bool slider_view_input_callback(Widget* widget, const InputEvent* event);
