/*
 * A two-item menu drawn from one animation file, in which each item owns a run of idle frames
 * followed by the frames that lead to the other item. Up and Down change current_idx and make
 * move_to pick the matching frame ranges; Ok and Start report the index to the callback. AnimMenu
 * extends the animated image widget, whose part comes first in the record, so pointers to the two
 * can be cast into each other.
 */
#include "status_app/widgets/anim_menu/anim_menu.h"

#include "kova/core/check.h"

namespace {

AnimMenu* checked(AnimMenu* menu) {
  kova_check(menu != nullptr);
  return menu;
}

void move_to(AnimMenu* m, uint32_t idx) {
  uint32_t left = m->current_idx;
  m->current_idx = idx;
  // The index is already updated, so a menu without a loaded animation still reports the right
  // item; the range functions would assert on its zero frame counts.
  if (!m->is_loaded) return;
  AnimMenuFrameRange move = anim_menu_calc_transition_range(m, left);
  AnimMenuFrameRange idle = anim_menu_calc_idle_range(m, idx);
  // The transition of the item being left plays once, then the new item's idle frames loop. With
  // 120 idle and 10 transition frames, going from 0 to 1 plays 120 to 129, then loops 130 to 249.
  anim_image_set_range(&m->base, move.begin, move.end, false, false);
  anim_image_set_range(&m->base, idle.begin, idle.end, true, true);
  anim_image_start(&m->base);
}

bool anim_menu_input_callback(Widget* widget, const InputEvent* event) {
  auto* m = reinterpret_cast<AnimMenu*>(widget);
  if (event->type != InputTypeShort) return false;
  switch (event->key) {
    case InputKeyUp:
      // There is no wrap-around: Up on item 1 and Down on item 0 change nothing but are still
      // consumed.
      if (m->current_idx == 0) move_to(m, 1);
      return true;
    case InputKeyDown:
      if (m->current_idx == 1) move_to(m, 0);
      return true;
    case InputKeyOk:
    case InputKeyStart:
      if (m->callback != nullptr) m->callback(m->current_idx, m->context);
      return true;
    default: return false;
  }
}

void anim_menu_lvgl_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
  auto* m = reinterpret_cast<AnimMenu*>(obj);
  m->callback = nullptr;
  m->context = nullptr;
  m->idle_frames = 0;
  m->transition_frames = 0;
  m->current_idx = 0;
  m->is_loaded = false;
  widget_set_input_feed_callback(&m->base.base, anim_menu_input_callback);
}

}  // namespace

// LVGL runs the base class's constructor first, so the image part is ready when
// anim_menu_lvgl_constructor sets the input callback.
const lv_obj_class_t anim_menu_lvgl_class = {
    &anim_image_lvgl_class,
    anim_menu_lvgl_constructor,
    nullptr,
    nullptr,
    "widget-anim-menu",
    kWidgetSizeContent,
    kWidgetSizeContent,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(AnimMenu),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

AnimMenu* anim_menu_alloc(Widget* parent) {
  kova_check(parent != nullptr);
  return reinterpret_cast<AnimMenu*>(widget_object_alloc(&anim_menu_lvgl_class, parent));
}

AnimMenuFrameRange anim_menu_calc_idle_range(const AnimMenu* menu, uint32_t i) {
  kova_check(menu != nullptr);
  kova_assert(menu->idle_frames != 0 && menu->transition_frames != 0);
  uint32_t begin = i * (menu->idle_frames + menu->transition_frames);
  return {begin, begin + menu->idle_frames - 1};
}

// With 120 and 10 frames, item 1 gives 120 + 130 = 250 to 130 * 2 - 1 = 259, both ends included.
AnimMenuFrameRange anim_menu_calc_transition_range(const AnimMenu* menu, uint32_t i) {
  kova_check(menu != nullptr);
  kova_assert(menu->idle_frames != 0 && menu->transition_frames != 0);
  uint32_t item = menu->idle_frames + menu->transition_frames;
  return {menu->idle_frames + i * item, item * (i + 1) - 1};
}

bool anim_menu_set_source(AnimMenu* menu, const char* file_path, uint32_t idle_frames, uint32_t transition_frames) {
  AnimMenu* m = checked(menu);
  kova_check(file_path != nullptr);
  kova_check(idle_frames != 0 && transition_frames != 0);
  // If loading fails, the old index and frame counts stay, and is_loaded keeps move_to away from
  // the image.
  m->is_loaded = anim_image_set_source(&m->base, file_path);
  if (!m->is_loaded) return false;
  m->idle_frames = idle_frames;
  m->transition_frames = transition_frames;
  m->current_idx = 0;
  anim_image_set_range(&m->base, 0, idle_frames - 1, true, false);
  anim_image_start(&m->base);
  return m->is_loaded;
}

void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context) {
  AnimMenu* m = checked(menu);
  m->callback = callback;
  m->context = context;
}
