/*
 * Builds two equal columns, each a title over a duration, and lights them in turn with one
 * animation per column. The animations are started once, by the constructor, and run on the column
 * records embedded in the object, so the destructor has to cancel them. Setting the intervals only
 * replaces the lower texts and leaves the lighting alone.
 */
#include "tavo/widgets/overview_label/overview_label.h"

#include <cstdio>

#include "kova/core/check.h"
#include "status_app/widgets/widget_parts/widget_parts.h"

namespace {

constexpr uint32_t kAccents[2] = {0xFF0000, 0x13F562};  // work, rest
constexpr uint32_t kDim = 0x3F444D;

// A value of 0 gives the dim grey and 255 the full colour. It is a custom exec callback because it
// needs the animation itself: the accent colour travels in the user data.
void light(lv_anim_t* a, int32_t value) {
  auto* column = static_cast<OverviewLabelColumn*>(a->var);
  auto accent = uint32_t(uintptr_t(a->user_data));
  auto mix = uint8_t(value);
  lv_obj_set_style_text_color(column->top_label, lv_color_mix(lv_color_hex(accent), lv_color_hex(kDim), mix),
                              LV_PART_MAIN);
  lv_obj_set_style_text_color(column->bottom_label, lv_color_mix(lv_color_white(), lv_color_hex(kDim), mix),
                              LV_PART_MAIN);
}

void overview_label_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* o = reinterpret_cast<OverviewLabel*>(obj);
  lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
  lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  const char* titles[2] = {"WORK", "REST"};
  for (uint32_t i = 0; i < 2; ++i) {
    lv_obj_t* col = widget_parts_box_alloc(obj);
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(col, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_flex_grow(col, 1);
    lv_obj_set_style_pad_row(col, 1, LV_PART_MAIN);
    lv_obj_set_style_translate_y(col, 1, LV_PART_MAIN);
    OverviewLabelColumn& c = o->columns[i];
    c.top_label = lv_label_create(col);
    lv_obj_set_style_text_font(c.top_label, lv_theme_get_font_small(obj), LV_PART_MAIN);
    lv_label_set_text(c.top_label, titles[i]);
    c.bottom_label = lv_label_create(col);
    lv_obj_set_style_text_font(c.bottom_label, lv_theme_get_font_large(obj), LV_PART_MAIN);

    lv_anim_t a;
    lv_anim_init(&a);
    // The key is the address of the record inside the object, not of this local descriptor, which
    // LVGL copies at the start.
    lv_anim_set_var(&a, &c);
    lv_anim_set_custom_exec_cb(&a, light);
    lv_anim_set_user_data(&a, reinterpret_cast<void*>(uintptr_t(kAccents[i])));
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_duration(&a, 250);
    // Work rises from 0 to 250 ms, holds, and falls from 1000 to 1250 ms. Rest is delayed by 1000
    // ms, so it rises just as work falls.
    lv_anim_set_delay(&a, i * 1000);
    lv_anim_set_playback_delay(&a, 750);
    lv_anim_set_playback_duration(&a, 250);
    // Applies the start value during the delay too, so that REST is dim from the beginning instead
    // of showing its default colours for a second.
    lv_anim_set_early_apply(&a, true);
    lv_anim_start(&a);
  }
}

// The animations run on the columns' records inside the object.
void overview_label_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  // LVGL drops the animations keyed by a deleted object's own address, but these are keyed by the
  // column records and would go on writing into freed memory.
  auto* o = reinterpret_cast<OverviewLabel*>(obj);
  for (OverviewLabelColumn& c : o->columns) lv_anim_delete(&c, nullptr);
}

OverviewLabel* checked(OverviewLabel* label) {
  kova_check(label != nullptr);
  return label;
}

}  // namespace

const lv_obj_class_t overview_label_lvgl_class = {
    &widget_lvgl_class,
    overview_label_lvgl_constructor,
    overview_label_lvgl_destructor,
    nullptr,
    "widget-overview-label",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(OverviewLabel),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

OverviewLabel* overview_label_alloc(Widget* parent) {
  kova_check(parent != nullptr);
  return reinterpret_cast<OverviewLabel*>(widget_object_alloc(&overview_label_lvgl_class, parent));
}

void overview_label_free(OverviewLabel* label) { widget_free(&checked(label)->base); }

// For example 0 gives "0m", 120 gives "2h" and 65 gives "1:05". Output longer than size is cut but
// still terminated.
void overview_label_format_time(char* out, size_t size, uint32_t minutes) {
  unsigned long h = minutes / 60, m = minutes % 60;
  if (minutes < 60) {
    snprintf(out, size, "%lum", m);
  } else if (m == 0) {
    snprintf(out, size, "%luh", h);
  } else {
    snprintf(out, size, "%lu:%02lu", h, m);
  }
}

void overview_label_set_intervals(OverviewLabel* label, uint32_t work_time_mn, uint32_t rest_time_mn) {
  checked(label);
  const uint32_t values[2] = {work_time_mn, rest_time_mn};
  for (uint32_t i = 0; i < 2; ++i) {
    // Even the largest uint32_t fits: 4294967295 minutes become "71582788:15", 11 characters. The
    // label keeps its own copy of the text.
    char text[16];
    overview_label_format_time(text, sizeof text, values[i]);
    lv_label_set_text(label->columns[i].bottom_label, text);
  }
}
