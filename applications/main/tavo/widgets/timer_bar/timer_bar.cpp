#include "tavo/widgets/timer_bar/timer_bar.h"

#include <algorithm>
#include <cmath>

#include "kova/core/check.h"

namespace {

constexpr uint32_t kShimmerLastFrame = 59;

void timer_bar_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* t = reinterpret_cast<TimerBar*>(obj);
  lv_obj_set_style_bg_color(obj, lv_color_black(), LV_PART_MAIN);
  lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
  t->bar = anim_image_alloc(&t->base);
  // Only the image's rightmost column overlaps the object until it slides in.
  lv_obj_align(&t->bar->base.base, LV_ALIGN_OUT_LEFT_MID, 1, 0);
  t->prev_offset = 0;
}

TimerBar* checked(TimerBar* bar) {
  kova_check(bar != nullptr);
  return bar;
}

}  // namespace

const lv_obj_class_t timer_bar_lvgl_class = {
    &widget_lvgl_class,
    timer_bar_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-timer-bar",
    70,
    1,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(TimerBar),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TimerBar* timer_bar_alloc(Widget* parent) {
  kova_check(parent != nullptr);
  return reinterpret_cast<TimerBar*>(widget_object_alloc(&timer_bar_lvgl_class, parent));
}

void timer_bar_free(TimerBar* bar) { widget_free(&checked(bar)->base); }

Widget* timer_bar_get_base(TimerBar* bar) { return &checked(bar)->base; }

void timer_bar_set_preset(TimerBar* bar, const TimerBarPreset* preset) {
  checked(bar);
  kova_check(preset != nullptr);
  kova_check(preset->file_path != nullptr);
  anim_image_set_source(bar->bar, preset->file_path);
  anim_image_stop(bar->bar);
  widget_set_background_color(&bar->base, preset->trough_color, 1.0f);
}

void timer_bar_set_value(TimerBar* bar, float value) {
  checked(bar);
  value = std::clamp(value, 0.0f, 1.0f);
  lv_obj_update_layout(&bar->base.base);  // the width of a bar just made or resized
  int32_t w = lv_obj_get_width(&bar->base.base);
  auto offset = int32_t(float(w) - std::round(value * float(w)));
  if (offset != bar->prev_offset) {
    bar->prev_offset = offset;
    // The image waits left of the object and moves right by the filled
    // width; its rightmost column always shows, as before the first update.
    lv_obj_align(&bar->bar->base.base, LV_ALIGN_OUT_LEFT_MID, std::max(w - offset, int32_t{1}), 0);
  }
  anim_image_set_range(bar->bar, 0, kShimmerLastFrame, false, false);
  anim_image_start(bar->bar);
}
