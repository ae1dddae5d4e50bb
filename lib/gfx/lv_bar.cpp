// Bars: the indicator drawn over the background.
#include "lv_private.h"

namespace {

// Valid because the lv_obj_t is the first member of lv_bar_t.
lv_bar_t* as_bar(lv_obj_t* obj) { return reinterpret_cast<lv_bar_t*>(obj); }

void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  lv_bar_t* b = as_bar(obj);
  b->max = 100;
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void bar_event(const lv_obj_class_t* class_p, lv_event_t* e) {
  if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
  if (lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
  lv_obj_t* obj = lv_event_get_current_target_obj(e);
  lv_bar_t* b = as_bar(obj);
  // Taller than wide: a vertical bar, filled from the bottom.
  bool vertical = lv_obj_get_height(obj) > lv_obj_get_width(obj);
  int32_t length = vertical ? lv_obj_get_content_height(obj) : lv_obj_get_content_width(obj);
  // 64 bits keep the product from overflowing. For a range of 0..100, shown 25 and a length of
  // 200, fill is 50. The divisor stays above 0 because lv_bar_set_range ignores an empty range.
  int32_t fill = int32_t(int64_t(b->shown - b->min) * length / (b->max - b->min));
  if (fill <= 0) return;
  lv_area_t ind = obj->coords;
  ind.x1 += lv_obj_get_style_pad_left(obj, LV_PART_MAIN);
  ind.y1 += lv_obj_get_style_pad_top(obj, LV_PART_MAIN);
  ind.y2 -= lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN);
  if (vertical) {
    ind.x2 -= lv_obj_get_style_pad_right(obj, LV_PART_MAIN);
    // Coordinates are inclusive, hence the + 1: with y2 at 99 and a fill of 50, the indicator
    // covers rows 50 to 99.
    ind.y1 = ind.y2 - fill + 1;
  } else {
    ind.x2 = ind.x1 + fill - 1;
  }
  lv_draw_rect_dsc_t dsc;
  lv_obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &dsc);
  lv_draw_rect(lv_event_get_layer(e), &dsc, &ind);
}

// Exec callback of the bar's animation, and together with the bar the key for deleting it. var
// must therefore be the lv_bar_t itself.
void set_shown(void* var, int32_t v) {
  auto* b = static_cast<lv_bar_t*>(var);
  if (b->shown == v) return;
  b->shown = v;
  lv_obj_invalidate(&b->obj);
}

}  // namespace

// clang-format off
const lv_obj_class_t lv_bar_class = {
    &lv_obj_class, bar_constructor, nullptr, bar_event, "bar", LV_DPI_DEF * 2, LV_DPI_DEF / 10,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_bar_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};
// clang-format on

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
  lv_obj_t* obj = lv_obj_class_create_obj(&lv_bar_class, parent);
  lv_obj_class_init_obj(obj);
  return obj;
}

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim) {
  lv_bar_t* b = as_bar(obj);
  if (value < b->min) value = b->min;
  if (value > b->max) value = b->max;
  // The target is stored at once, so lv_bar_get_value returns it while the indicator is still
  // moving.
  b->value = value;
  // Stopped before shown is set directly, or a running animation would overwrite it on its next
  // step.
  lv_anim_delete(b, set_shown);
  if (anim == LV_ANIM_OFF || value == b->shown) {
    set_shown(b, value);
    return;
  }
  uint32_t duration = lv_obj_get_style_anim_duration(obj, LV_PART_MAIN);
  lv_anim_t a;
  lv_anim_init(&a);
  lv_anim_set_var(&a, b);
  lv_anim_set_exec_cb(&a, set_shown);
  // Starts from what is drawn now, so a change in mid-animation goes on without a jump.
  lv_anim_set_values(&a, b->shown, value);
  lv_anim_set_duration(&a, duration != 0 ? duration : 200);
  lv_anim_start(&a);
}

void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
  lv_bar_t* b = as_bar(obj);
  if (max <= min) return;
  b->min = min;
  b->max = max;
  lv_anim_delete(b, set_shown);
  // Ends any movement at the target; the call below then clamps it, so a value of 80 becomes 50 in
  // a new range of 0..50.
  b->shown = b->value;
  lv_bar_set_value(obj, b->value, LV_ANIM_OFF);
  // Needed even if shown stays the same, as its share of the range may have changed and set_shown
  // skips equal values.
  lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) { return reinterpret_cast<const lv_bar_t*>(obj)->value; }
int32_t lv_bar_get_min_value(const lv_obj_t* obj) { return reinterpret_cast<const lv_bar_t*>(obj)->min; }
int32_t lv_bar_get_max_value(const lv_obj_t* obj) { return reinterpret_cast<const lv_bar_t*>(obj)->max; }
