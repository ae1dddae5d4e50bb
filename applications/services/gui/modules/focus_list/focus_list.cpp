/*
 * Supplies the list behaviour that the menu widgets build on. A list calls focus_list_init once,
 * prepares each row with focus_list_row_init, adds it to the returned group itself, and passes its
 * key events to focus_list_input.
 */
#include "gui/modules/focus_list/focus_list.h"

namespace {

// Scrolling to a focused row is instant.
void scroll_begin(lv_event_t* e) {
  if (lv_anim_t* a = lv_event_get_scroll_anim(e)) lv_anim_set_duration(a, 0);
}

}  // namespace

// The group is not an LVGL object and does not go with the list: the caller keeps it and must
// delete it.
lv_group_t* focus_list_init(lv_obj_t* list) {
  lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
  lv_obj_add_event_cb(list, scroll_begin, LV_EVENT_SCROLL_BEGIN, nullptr);
  lv_group_t* group = lv_group_create();
  lv_group_set_wrap(group, false);
  return group;
}

void focus_list_row_init(lv_obj_t* row) {
  lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
  lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
  lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
}

lv_obj_t* focus_list_label_alloc(const lv_obj_class_t* class_p, lv_obj_t* parent, const char* text) {
  // Creating only allocates the object; the constructors run in the init call, so the text must be
  // set after it.
  lv_obj_t* label = lv_obj_class_create_obj(class_p, parent);
  lv_obj_class_init_obj(label);
  lv_label_set_text(label, text);
  return label;
}

void focus_list_step(lv_group_t* group, bool up) {
  if (up) {
    lv_group_focus_next(group);
  } else {
    lv_group_focus_prev(group);
  }
}

bool focus_list_input(lv_group_t* group, const InputEvent* event, void (*activate)(lv_obj_t* row)) {
  if (event->type != InputTypeShort) return false;
  switch (event->key) {
    case InputKeyUp:
    case InputKeyDown: focus_list_step(group, event->key == InputKeyUp); return true;
    case InputKeyOk:
    case InputKeyStart:
      if (lv_obj_t* focused = lv_group_get_focused(group)) activate(focused);
      return true;
    default: return false;
  }
}
