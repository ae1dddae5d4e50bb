/*
 * Shows the seconds left of a session as large digits over a caption. The LVGL constructor builds
 * the tree once: a row with the main and seconds labels, then the caption. Each new time picks a
 * font, rewrites the digits and shows or hides the small seconds, and a time of zero goes on to
 * start the blink, which fades the object as a whole.
 */
#include "tavo/widgets/timer_label/timer_label.h"

#include "kova/core/check.h"
#include "lv_font_tavo.h"
#include "lv_theme_tavo.h"
#include "status_app/widgets/widget_parts/widget_parts.h"

namespace {

constexpr uint32_t kHour = 3600;
constexpr uint32_t kTenHours = 36000;

lv_obj_t* white_label(lv_obj_t* parent, const lv_font_t* font) {
  lv_obj_t* label = lv_label_create(parent);
  lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
  lv_obj_set_style_text_font(label, font, LV_PART_MAIN);
  return label;
}

// The class below gives sizeof(TimerLabel) as the instance size, which is what lets obj be taken
// as a TimerLabel here.
void timer_label_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* t = reinterpret_cast<TimerLabel*>(obj);
  lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
  t->top_layout = widget_parts_box_alloc(obj);
  lv_obj_set_flex_flow(t->top_layout, LV_FLEX_FLOW_ROW);
  lv_obj_set_style_pad_column(t->top_layout, 1, LV_PART_MAIN);
  t->main_label = white_label(t->top_layout, lv_theme_get_font_normal(obj));
  t->seconds_label = white_label(t->top_layout, &lv_font_ark_numerals_small_10);
  t->bottom_label = lv_label_create(obj);
  lv_label_set_text(t->bottom_label, "LEFT");
}

TimerLabel* checked(TimerLabel* label) {
  kova_check(label != nullptr);
  return label;
}

void set_opa(void* obj, int32_t value) {
  lv_obj_set_style_opa(static_cast<lv_obj_t*>(obj), lv_opa_t(value), LV_PART_MAIN);
}

}  // namespace

const lv_obj_class_t timer_label_lvgl_class = {
    &widget_lvgl_class,
    timer_label_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-timer-label",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(TimerLabel),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleTimerLabel, &timer_label_lvgl_class},
};

TimerLabel* timer_label_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  kova_check(parent != nullptr);
  return reinterpret_cast<TimerLabel*>(widget_object_alloc(&timer_label_lvgl_class, parent));
}

Widget* timer_label_get_base(TimerLabel* label) { return &checked(label)->base; }

// 3599 gives "59:59" with the seconds label hidden, 3600 gives "1:00" with a small "00", and 36000
// gives "10:00" in the condensed font. The font is set on each call because the time may cross a
// limit in either direction.
void timer_label_set_time(TimerLabel* label, uint32_t time_s) {
  checked(label);
  unsigned long h = time_s / kHour, m = (time_s % kHour) / 60, s = time_s % 60;
  if (time_s < kHour) {
    lv_obj_set_style_text_font(label->main_label, &lv_font_ark_numerals_regular_10, LV_PART_MAIN);
    lv_label_set_text_fmt(label->main_label, "%02lu:%02lu", m, s);
    lv_obj_add_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);
  } else {
    lv_obj_set_style_text_font(
        label->main_label, time_s < kTenHours ? &lv_font_ark_numerals_regular_10 : &lv_font_ark_numerals_condensed_10,
        LV_PART_MAIN);
    lv_label_set_text_fmt(label->main_label, "%lu:%02lu", h, m);
    lv_label_set_text_fmt(label->seconds_label, "%02lu", s);
    lv_obj_remove_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);
  }
  if (time_s == 0) timer_label_blink(label);
}

void timer_label_blink(TimerLabel* label) {
  checked(label);
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, label);
  lv_anim_set_exec_cb(&a, set_opa);
  // The playback brings the label back to opaque, so it ends visible, 500 + 3 x (166 + 166) = 1496
  // ms after the start.
  lv_anim_set_values(&a, LV_OPA_COVER, LV_OPA_TRANSP);
  lv_anim_set_duration(&a, 166);
  lv_anim_set_playback_duration(&a, 166);
  lv_anim_set_delay(&a, 500);
  lv_anim_set_repeat_count(&a, 3);
  // LVGL copies the descriptor, so the local may go out of scope. It keeps one animation per
  // object and setter: a second zero restarts the blink.
  lv_anim_start(&a);
}
