/*
 * Shows a count and a bar made of four boxes in a flex row: the done part, a thin slider at its
 * edge, the next segment and a filler that takes the remaining width. Setting the progress writes
 * the text at once, measures the bar after a layout pass and derives pixel positions from it. Two
 * animations then take over: one keyed by the view moves the widths, the other, keyed by the next
 * segment, changes its colour. Each update cancels both before it touches the boxes.
 */
#include "tavo/widgets/progress_view/progress_view.h"

#include <algorithm>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "lv_font_tavo.h"
#include "status_app/widgets/widget_parts/widget_parts.h"

#define TAG "ProgressView"

namespace {

constexpr uint32_t kNextColor = 0x6F6F6F;
constexpr uint32_t kFillerColor = 0x333333;

lv_obj_t* box(lv_obj_t* parent, int32_t w, int32_t h, uint32_t color) {
  lv_obj_t* obj = widget_parts_box_alloc(parent);
  lv_obj_set_size(obj, w, h);
  lv_obj_set_style_bg_color(obj, lv_color_hex(color), LV_PART_MAIN);
  lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
  return obj;
}

lv_obj_t* row(lv_obj_t* parent, int32_t h) {
  lv_obj_t* obj = widget_parts_box_alloc(parent);
  lv_obj_set_size(obj, lv_pct(100), h);
  lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
  return obj;
}

// A null text leaves LVGL's default text in place until the caller sets one.
lv_obj_t* white_label(lv_obj_t* parent, const char* text) {
  lv_obj_t* label = lv_label_create(parent);
  lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
  if (text != nullptr) lv_label_set_text(label, text);
  return label;
}

void progress_view_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* v = reinterpret_cast<ProgressView*>(obj);
  lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
  lv_obj_set_style_pad_left(obj, 2, LV_PART_MAIN);
  lv_obj_set_style_pad_right(obj, 2, LV_PART_MAIN);
  lv_obj_set_style_pad_top(obj, 1, LV_PART_MAIN);
  lv_obj_set_style_pad_bottom(obj, 1, LV_PART_MAIN);
  lv_obj_set_style_pad_row(obj, 1, LV_PART_MAIN);

  lv_obj_t* top = row(obj, LV_SIZE_CONTENT);
  lv_obj_set_style_pad_column(top, 2, LV_PART_MAIN);
  lv_obj_set_flex_align(top, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  // The title takes all spare width, which pushes the tick and the count to the right edge.
  lv_obj_set_flex_grow(white_label(top, "DONE"), 1);
  widget_parts_file_image_alloc(top, PROGRESS_VIEW_TICK_IMAGE, TAG);
  v->progress_label = white_label(top, nullptr);
  lv_obj_set_style_text_font(v->progress_label, &lv_font_somybmp_7, LV_PART_MAIN);
  lv_obj_set_style_margin_right(v->progress_label, -1, LV_PART_MAIN);

  lv_obj_t* bars = row(obj, 6);
  lv_obj_set_flex_align(bars, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  v->done_bar = box(bars, 0, 4, 0x910000);
  lv_obj_set_style_bg_grad_color(v->done_bar, lv_color_hex(0xFF2020), LV_PART_MAIN);
  lv_obj_set_style_bg_grad_dir(v->done_bar, LV_GRAD_DIR_HOR, LV_PART_MAIN);
  // One pixel wide and as high as the row, so it stands out by a pixel above and below the 4-pixel
  // bars. The flex row keeps it right behind the done bar.
  v->slider = box(bars, 1, lv_pct(100), 0xFF7778);
  v->next_bar = box(bars, 0, 4, kNextColor);
  lv_obj_set_flex_grow(box(bars, 0, 4, kFillerColor), 1);
}

ProgressView* checked(ProgressView* view) {
  kova_check(view != nullptr);
  return view;
}

// One segment grows from the start value to the end value; the next
// segment, ahead of it, shrinks by as much.
void grow(lv_anim_t* a, int32_t value) {
  auto* v = static_cast<ProgressView*>(a->var);
  // The slider takes the last pixel of the done length. The clamp covers 0 and the negative start
  // values that occur when nothing is done yet.
  int32_t done_width = std::max(value - 1, int32_t{0});
  lv_obj_set_width(v->done_bar, done_width);
  int32_t full = lv_obj_get_width(lv_obj_get_parent(v->done_bar));
  // The next segment keeps its right edge while the done bar grows. With a start of 0 and an end
  // of 20 its width goes from 40 to 21 as the done bar goes from 0 to 19. An end at the full width
  // means there is no next segment, and its width stays 0.
  if (a->end_value < full) lv_obj_set_width(v->next_bar, 2 * a->end_value - a->start_value - done_width);
}

// At 255 the segment has its own grey; at 0 it has the filler's colour and disappears into it.
void blink(void* obj, int32_t value) {
  lv_obj_set_style_bg_color(static_cast<lv_obj_t*>(obj),
                            lv_color_mix(lv_color_hex(kNextColor), lv_color_hex(kFillerColor), uint8_t(value)),
                            LV_PART_MAIN);
}

}  // namespace

const lv_obj_class_t progress_view_lvgl_class = {
    &widget_lvgl_class,
    progress_view_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-progress-view",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(ProgressView),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

ProgressView* progress_view_alloc(Widget* parent) {
  kova_check(parent != nullptr);
  return reinterpret_cast<ProgressView*>(widget_object_alloc(&progress_view_lvgl_class, parent));
}

void progress_view_free(ProgressView* view) { widget_free(&checked(view)->base); }

void progress_view_set_progress(ProgressView* view, uint32_t done, uint32_t total) {
  ProgressView* v = checked(view);
  if (done > total) {
    // The cycle count can be lowered below the cycles already done.
    KOVA_LOG_W(TAG, "%lu done of %lu, shown as complete", (unsigned long)done, (unsigned long)total);
    done = total;
  }
  lv_label_set_text_fmt(v->progress_label, "%lu/%lu", (unsigned long)done, (unsigned long)total);
  // A growth still running would overwrite the widths set below with those of the previous count.
  lv_anim_delete(v, nullptr);
  lv_anim_delete(v->next_bar, blink);
  blink(v->next_bar, LV_OPA_COVER);
  lv_obj_set_width(v->next_bar, 0);
  // Widths are read back below, and LVGL computes them lazily, so a new or resized view needs this
  // pass first.
  lv_obj_update_layout(&v->base.base);
  // Leaves before the divisions by total.
  if (total == 0) {
    lv_obj_set_width(v->done_bar, 0);
    return;
  }
  auto full = int32_t(lv_obj_get_width(lv_obj_get_parent(v->done_bar)));
  int32_t step = full / int32_t(total);
  // Computed from the full width rather than as done times step, so rounding does not add up: with
  // 68 pixels and 3 cycles the step is 22, yet 3 of 3 gives 68, not 66. The 64-bit product avoids
  // overflow.
  int32_t target = int32_t(int64_t(done) * full / total);
  bool complete = done == total;

  lv_anim_t a;
  lv_anim_init(&a);
  // The view starts with its LVGL object and so shares its address; deleting the object ends this
  // animation without a destructor.
  lv_anim_set_var(&a, v);
  lv_anim_set_custom_exec_cb(&a, grow);
  // The start value is applied during the delay as well, so the bar first shows the previous
  // count. With 0 done the range is -step to 0: the done bar stays empty and the next segment is
  // one step wide.
  lv_anim_set_values(&a, target - step, target);
  lv_anim_set_delay(&a, 500);
  lv_anim_set_duration(&a, 500);
  lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
  // Both end values exceed 1024, which is 1.0, so the bar overshoots and settles. The overshoot is
  // smaller when complete, as no room is left on the right.
  lv_anim_set_bezier3_param(&a, 378, 0, 307, complete ? 1433 : 1822);
  lv_anim_start(&a);
  if (complete) return;

  lv_anim_t b;
  lv_anim_init(&b);
  lv_anim_set_var(&b, v->next_bar);
  lv_anim_set_exec_cb(&b, blink);
  // Starting at 0 keeps the segment blended into the filler for the 700 ms delay; it fades in
  // while the bar is still growing.
  lv_anim_set_values(&b, 0, 255);
  lv_anim_set_duration(&b, 1000);
  lv_anim_set_playback_duration(&b, 1000);
  lv_anim_set_delay(&b, 700);
  lv_anim_set_path_cb(&b, lv_anim_path_ease_in_out);
  lv_anim_set_repeat_count(&b, LV_ANIM_REPEAT_INFINITE);
  lv_anim_start(&b);
}
