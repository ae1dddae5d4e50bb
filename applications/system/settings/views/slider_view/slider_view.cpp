/*
 * Implements a slider as an LVGL widget: a bar, a number between two arrows and an optional
 * picture that depends on the value. The view's value is the single source for all of them;
 * setters and key presses change a field and then call update, which brings every part in line.
 * Key presses also report to the owner's callback, whereas changes made through the setters do
 * not. Range, step, suffix, pictures and callback can be set in any order after allocation, but
 * the pictures among themselves must be added from the highest level down.
 */
#include "settings/views/slider_view/slider_view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kova/core/check.h"
#include "kova/core/memmgr.h"
#include "lv_theme_tavo.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFF;

SliderView* checked(SliderView* view) {
  kova_check(view != nullptr);
  return view;
}

// The parts' own classes, so that each display's theme styles them.
constexpr lv_obj_class_t slider_view_bar_lvgl_class =
    widget_part_class(&lv_bar_class, "slider-view-bar", sizeof(lv_bar_t));
constexpr lv_obj_class_t slider_view_image_lvgl_class =
    widget_part_class(&lv_image_class, "slider-view-image", sizeof(lv_image_t));
constexpr lv_obj_class_t slider_view_text_container_lvgl_class =
    widget_part_class(&lv_obj_class, "slider-view-text-container", sizeof(lv_obj_t));
constexpr lv_obj_class_t slider_view_arrow_label_lvgl_class =
    widget_part_class(&lv_label_class, "slider-view-arrow-label", sizeof(lv_label_t));

lv_obj_t* arrow_label(lv_obj_t* parent, const char* text) {
  lv_obj_t* label = widget_part_create(&slider_view_arrow_label_lvgl_class, parent);
  lv_label_set_text(label, text);
  return label;
}

// Redraws all that depends on the value, range, suffix or pictures. Whoever changes one of these
// calls it afterwards, under the GUI lock like any other LVGL work.
void update(SliderView* view) {
  lv_bar_set_value(view->bar, view->value, LV_ANIM_OFF);
  if (view->suffix != nullptr) {
    // The suffix follows the number directly: 45 with the suffix "dB" reads "45dB", so a space has
    // to be part of the suffix.
    lv_label_set_text_fmt(view->value_label, "%ld%s", static_cast<long>(view->value), view->suffix);
  } else {
    lv_label_set_text_fmt(view->value_label, "%ld", static_cast<long>(view->value));
  }
  // An arrow is disabled when its direction leads nowhere: with a range of 0 to 100, value 0
  // disables the left one and 100 the right one. When min equals max, both are.
  for (auto [arrow, at_limit] : {std::pair{view->left_arrow_label, view->value <= view->min_value},
                                 std::pair{view->right_arrow_label, view->value >= view->max_value}}) {
    if (at_limit) {
      lv_obj_add_state(arrow, LV_STATE_DISABLED);
    } else {
      lv_obj_remove_state(arrow, LV_STATE_DISABLED);
    }
  }
  lv_obj_t* shown = nullptr;
  // The first match in the order of adding wins. With pictures added for 50 and then 1, value 70
  // shows the first, 20 the second and 0 none; added the other way round, the picture for 50 would
  // never appear.
  for (const SliderViewLevelImage& level_image : *view->level_images) {
    if (level_image.level <= view->value) {
      shown = level_image.image;
      break;
    }
  }
  // Leaves early when the picture stays the same, which also covers none before and none now.
  if (shown == view->active_image) return;
  if (view->active_image != nullptr) lv_obj_add_flag(view->active_image, LV_OBJ_FLAG_HIDDEN);
  if (shown != nullptr) lv_obj_remove_flag(shown, LV_OBJ_FLAG_HIDDEN);
  view->active_image = shown;
}

// Both ends belong to the range. slider_view_set_range refuses max below min, so the result lies
// within it.
int32_t clamp(const SliderView* view, int32_t value) {
  if (value < view->min_value) return view->min_value;
  if (value > view->max_value) return view->max_value;
  return value;
}

void slider_view_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* view = reinterpret_cast<SliderView*>(obj);
  // A display narrower than 100 pixels is taken as the front one. slider_view_add_level_image
  // makes the same test, and the two must agree or pictures land in the wrong parent.
  const bool front = lv_display_get_horizontal_resolution(lv_obj_get_display(obj)) < 100;
  lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);

  // The themes place the parts: on the back a column (the value row above
  // the bar), on the front the picture at the left, the value at the right
  // and the bar along the bottom.
  view->bar = widget_part_create(&slider_view_bar_lvgl_class, obj);
  lv_obj_set_width(view->bar, lv_pct(front ? 90 : 80));
  if (front) {
    // The front theme leaves the bar to the view.
    lv_obj_set_height(view->bar, 2);
    lv_obj_set_align(view->bar, LV_ALIGN_BOTTOM_MID);
    lv_obj_set_style_radius(view->bar, 1, 0);
    lv_obj_set_style_bg_color(view->bar, lv_color_hex(0x444444), 0);
    lv_obj_set_style_bg_opa(view->bar, LV_OPA_COVER, 0);
  }
  // The indicator is the filled part of the bar. Its plain white holds until
  // slider_view_set_bar_gradient replaces it.
  lv_obj_set_style_bg_color(view->bar, lv_color_hex(kWhite), LV_PART_INDICATOR);
  lv_obj_set_style_bg_opa(view->bar, LV_OPA_COVER, LV_PART_INDICATOR);
  lv_obj_set_style_radius(view->bar, front ? 1 : 4, LV_PART_INDICATOR);

  view->row = widget_part_create(&slider_view_text_container_lvgl_class, obj);
  lv_obj_set_size(view->row, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  lv_obj_set_flex_flow(view->row, LV_FLEX_FLOW_ROW);
  lv_obj_set_flex_align(view->row, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
  lv_obj_set_style_bg_opa(view->row, LV_OPA_TRANSP, 0);
  lv_obj_set_style_text_color(view->row, lv_color_hex(kWhite), 0);
  view->left_arrow_label = arrow_label(view->row, "<");
  view->value_label = lv_label_create(view->row);
  view->right_arrow_label = arrow_label(view->row, ">");

  // Held by pointer because LVGL allocates the view as raw memory and runs no C++ constructors on
  // its fields; the destructor below deletes it.
  view->level_images = new std::vector<SliderViewLevelImage>();
  view->active_image = nullptr;
  view->suffix = nullptr;
  // Starts from the bar's own default range, so the number, the arrows and the bar agree before
  // slider_view_set_range is called.
  view->min_value = lv_bar_get_min_value(view->bar);
  view->max_value = lv_bar_get_max_value(view->bar);
  view->step = 1;
  view->value = 0;
  view->callback = nullptr;
  view->context = nullptr;
  widget_set_input_feed_callback(&view->base, slider_view_input_callback);
  // Must stay last: it reads the labels, the picture list, the suffix and the range set above.
  update(view);
}

// Frees just what LVGL does not know of, the list and the suffix. The pictures in the list are
// child objects and go with the view.
void slider_view_lvgl_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* view = reinterpret_cast<SliderView*>(obj);
  delete view->level_images;
  view->level_images = nullptr;
  free(view->suffix);
  view->suffix = nullptr;
}

}  // namespace

// Unlike a view made of LVGL objects alone, this one needs its destructor here, or each freed
// slider would leak its list and suffix.
const lv_obj_class_t slider_view_lvgl_class = {
    &widget_lvgl_class,
    slider_view_lvgl_constructor,
    slider_view_lvgl_destructor,
    nullptr,
    "widget-slider-view",
    kWidgetSizeFull,
    kWidgetSizeFull,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(SliderView),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The classes the themes style, handed to them before the first object is made.
static const ThemeTavoClass kThemedClasses[] = {
    {ThemeTavoRoleSliderView, &slider_view_lvgl_class},
    {ThemeTavoRoleSliderViewBar, &slider_view_bar_lvgl_class},
    {ThemeTavoRoleSliderViewImage, &slider_view_image_lvgl_class},
    {ThemeTavoRoleSliderViewTextContainer, &slider_view_text_container_lvgl_class},
    {ThemeTavoRoleSliderViewArrowLabel, &slider_view_arrow_label_lvgl_class},
};

SliderView* slider_view_alloc(Widget* parent) {
  lv_theme_tavo_add_classes(kThemedClasses);
  return reinterpret_cast<SliderView*>(widget_object_alloc(&slider_view_lvgl_class, parent));
}

void slider_view_free(SliderView* view) { widget_free(&checked(view)->base); }

Widget* slider_view_get_base(SliderView* view) { return &checked(view)->base; }

void slider_view_set_range(SliderView* view, int32_t min, int32_t max) {
  checked(view);
  kova_check(max >= min);
  view->min_value = min;
  view->max_value = max;
  // The bar refuses an empty range; it then keeps its last one.
  lv_bar_set_range(view->bar, min, max);
  // A value outside the new range moves to the nearer end: 80 becomes 50 when the range shrinks to
  // 0 to 50. The callback is not told, so an owner that keeps a copy reads the value again.
  view->value = clamp(view, view->value);
  update(view);
}

// Applies to key presses alone; slider_view_set_value may put the value between two steps. Zero or
// less is refused, as the keys would then do nothing or run backwards.
void slider_view_set_step(SliderView* view, int32_t step) {
  checked(view);
  kova_check(step > 0);
  view->step = step;
}

// Out-of-range values are clamped, not refused. No callback follows, so an owner can set the value
// from its own model without hearing it back.
void slider_view_set_value(SliderView* view, int32_t value) {
  checked(view)->value = clamp(view, value);
  update(view);
}

int32_t slider_view_get_value(const SliderView* view) {
  kova_check(view != nullptr);
  return view->value;
}

void slider_view_set_suffix(SliderView* view, const char* suffix) {
  checked(view);
  free(view->suffix);
  // The view keeps its own copy, so the caller's text need not outlive the call. Null removes the
  // suffix.
  view->suffix = suffix != nullptr ? memmgr_strdup(suffix) : nullptr;
  update(view);
}

// Colours the filled part from start at the left to end at the right; the track behind it keeps
// its colour.
void slider_view_set_bar_gradient(SliderView* view, Color start, Color end) {
  checked(view);
  lv_obj_set_style_bg_color(view->bar, lv_color_make(start.r, start.g, start.b), LV_PART_INDICATOR);
  lv_obj_set_style_bg_grad_color(view->bar, lv_color_make(end.r, end.g, end.b), LV_PART_INDICATOR);
  lv_obj_set_style_bg_grad_dir(view->bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
}

// Adds the picture shown from this level up to the next higher one. Add the highest level first,
// since update takes the first that fits; values below the lowest level show no picture.
void slider_view_add_level_image(SliderView* view, int32_t level, const char* path) {
  checked(view);
  kova_check(path != nullptr);
  // On the back the picture stands in the value row, after the left arrow;
  // on the front the theme puts it at the view's left.
  const bool front = lv_display_get_horizontal_resolution(lv_obj_get_display(&view->base.base)) < 100;
  lv_obj_t* image = widget_part_create(&slider_view_image_lvgl_class, front ? &view->base.base : view->row);
  lv_image_set_src(image, path);
  // Hidden until update picks it, so that two pictures are never visible together.
  lv_obj_add_flag(image, LV_OBJ_FLAG_HIDDEN);
  // Index 0 is the left arrow, so 1 puts the picture between it and the number. Earlier pictures
  // shift to the right, which does not show because hidden ones take no room in the row.
  if (!front) lv_obj_move_to_index(image, 1);
  view->level_images->push_back(SliderViewLevelImage{level, image});
  update(view);
}

// Holds one callback, and null turns reporting off. It runs inside input handling, so it should
// store the value and post an event without waiting.
void slider_view_set_callback(SliderView* view, SliderViewCallback callback, void* context) {
  checked(view)->callback = callback;
  view->context = context;
}

// Up raises and Down lowers the value by one step. True means the key was used; false leaves it to
// others.
bool slider_view_input_callback(Widget* widget, const InputEvent* event) {
  auto* view = reinterpret_cast<SliderView*>(widget);
  if (event->type != InputTypeShort) return false;
  int32_t value = view->value;
  if (event->key == InputKeyUp && value < view->max_value) {
    // The last step may be shorter: from 98 with a step of 5 and a maximum of 100, the value
    // becomes 100.
    value = clamp(view, value + view->step);
  } else if (event->key == InputKeyDown && value > view->min_value) {
    value = clamp(view, value - view->step);
  } else {
    // Reached for other keys and also at a limit, so Up at the maximum is passed on and the
    // callback does not fire again for an unchanged value.
    return false;
  }
  view->value = value;
  update(view);
  // Called after the view is up to date, so the callback may read the value or set another one.
  if (view->callback != nullptr) view->callback(value, view->context);
  return true;
}
