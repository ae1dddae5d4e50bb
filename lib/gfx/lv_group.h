// Focus groups and keys.
#pragma once

#include <cstdint>

#include "lv_types.h"

// Collects objects so that keys reach the one that has the focus. The named keys use ASCII control
// codes (below 32, and 127), so they never collide with a printable character sent as a key
// through the same 32-bit value.
typedef enum : uint32_t {
  LV_KEY_UP = 17,
  LV_KEY_DOWN = 18,
  LV_KEY_RIGHT = 19,
  LV_KEY_LEFT = 20,
  LV_KEY_ESC = 27,
  LV_KEY_DEL = 127,
  LV_KEY_BACKSPACE = 8,
  LV_KEY_ENTER = 10,
  LV_KEY_NEXT = 9,
  LV_KEY_PREV = 11,
  LV_KEY_HOME = 2,
  LV_KEY_END = 3,
} lv_key_t;

lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);  // the first object gets the focus
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_remove_all_objs(lv_group_t* group);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
void lv_group_set_wrap(lv_group_t* group, bool en);
bool lv_group_get_wrap(lv_group_t* group);
void lv_group_set_editing(lv_group_t* group, bool edit);
bool lv_group_get_editing(const lv_group_t* group);
uint32_t lv_group_get_obj_count(lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index);
// The focused object gets LV_EVENT_KEY with the key as parameter.
lv_result_t lv_group_send_data(lv_group_t* group, uint32_t c);
// An object has one group at most, which is why removing and focusing take the object alone.
lv_group_t* lv_obj_get_group(const lv_obj_t* obj);
