// Objects: the base class, the tree, flags and states.
#pragma once

#include <cstdint>

#include "lv_area.h"
#include "lv_event.h"
#include "lv_obj_class.h"
#include "lv_style.h"
#include "lv_types.h"

// Describes one node of the object tree and declares the calls that build, query and change it. A
// node points up to its parent and down to an array of children. Only a root stores the display,
// so finding it from a deeper node means climbing the parent links. The class pointer leads to the
// constructors, destructors and event callback that serve the node, while styles, events, flags
// and states are kept per object. Positioning, scrolling and styling calls take this same record.
extern const lv_obj_class_t lv_obj_class;

// Each flag is one bit, so flags combine with | into the uint32_t masks the flag calls take.
// LV_OBJ_FLAG_SCROLL_CHAIN is no bit of its own: it is bits 8 and 9 together, 0x300.
typedef enum : uint32_t {
  LV_OBJ_FLAG_HIDDEN = 1u << 0,
  LV_OBJ_FLAG_CLICKABLE = 1u << 1,
  LV_OBJ_FLAG_CLICK_FOCUSABLE = 1u << 2,
  LV_OBJ_FLAG_CHECKABLE = 1u << 3,
  LV_OBJ_FLAG_SCROLLABLE = 1u << 4,
  LV_OBJ_FLAG_SCROLL_ELASTIC = 1u << 5,
  LV_OBJ_FLAG_SCROLL_MOMENTUM = 1u << 6,
  LV_OBJ_FLAG_SCROLL_ONE = 1u << 7,
  LV_OBJ_FLAG_SCROLL_CHAIN_HOR = 1u << 8,
  LV_OBJ_FLAG_SCROLL_CHAIN_VER = 1u << 9,
  LV_OBJ_FLAG_SCROLL_CHAIN = (1u << 8) | (1u << 9),
  LV_OBJ_FLAG_SCROLL_ON_FOCUS = 1u << 10,
  LV_OBJ_FLAG_SCROLL_WITH_ARROW = 1u << 11,
  LV_OBJ_FLAG_SNAPPABLE = 1u << 12,
  LV_OBJ_FLAG_PRESS_LOCK = 1u << 13,
  LV_OBJ_FLAG_EVENT_BUBBLE = 1u << 14,
  LV_OBJ_FLAG_GESTURE_BUBBLE = 1u << 15,
  LV_OBJ_FLAG_ADV_HITTEST = 1u << 16,
  LV_OBJ_FLAG_IGNORE_LAYOUT = 1u << 17,
  LV_OBJ_FLAG_FLOATING = 1u << 18,
  LV_OBJ_FLAG_SEND_DRAW_TASK_EVENTS = 1u << 19,
  LV_OBJ_FLAG_OVERFLOW_VISIBLE = 1u << 20,
  LV_OBJ_FLAG_FLEX_IN_NEW_TRACK = 1u << 21,
} lv_obj_flag_t;

typedef enum : uint8_t {
  LV_SCROLLBAR_MODE_OFF = 0,
  LV_SCROLLBAR_MODE_ON,
  LV_SCROLLBAR_MODE_ACTIVE,
  LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

typedef enum : uint8_t {
  LV_SCROLL_SNAP_NONE = 0,
  LV_SCROLL_SNAP_START,
  LV_SCROLL_SNAP_END,
  LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

// Sides are bits, so they can be combined: LEFT 1 and RIGHT 2 give HOR 3, TOP 4 and BOTTOM 8 give
// VER 12, and all four give 15.
typedef enum : uint8_t {
  LV_DIR_NONE = 0,
  LV_DIR_LEFT = 1,
  LV_DIR_RIGHT = 2,
  LV_DIR_TOP = 4,
  LV_DIR_BOTTOM = 8,
  LV_DIR_HOR = 3,
  LV_DIR_VER = 12,
  LV_DIR_ALL = 15,
} lv_dir_t;

struct lv_obj_style_t;
struct lv_event_dsc_t;

// Read the fields through the functions; the record is open so that
// classes can extend it (their record begins with an lv_obj_t).
struct lv_obj_t {
  const lv_obj_class_t* class_p;
  lv_obj_t* parent;
  lv_obj_t** children;
  uint32_t child_cnt;
  // Room in the children array, as against child_cnt, the slots in use; entries from child_cnt on
  // hold no child.
  uint32_t child_cap;
  lv_display_t* display;  // roots only
  void* user_data;
  lv_area_t coords;
  int32_t scroll_x;
  int32_t scroll_y;
  uint32_t flags;
  lv_state_t state;
  lv_obj_style_t* styles;
  uint32_t style_cnt;
  lv_event_dsc_t* events;
  uint32_t event_cnt;
  lv_group_t* group;
  lv_scrollbar_mode_t scrollbar_mode;
  lv_scroll_snap_t snap_x;
  lv_scroll_snap_t snap_y;
  lv_dir_t scroll_dir;
  bool is_deleting;
  bool constructed;
  // Layout scratch (sizes forced by the parent's layout, places in it).
  int32_t lay_w;
  int32_t lay_h;
  int32_t lay_x;
  int32_t lay_y;
  // Each axis has its own flag, so a layout can force the width and leave the height free, and a
  // forced 0 differs from none.
  bool lay_force_w;
  bool lay_force_h;
  bool lay_placed;
};

lv_obj_t* lv_obj_create(lv_obj_t* parent);

void lv_obj_delete(lv_obj_t* obj);
void lv_obj_clean(lv_obj_t* obj);  // deletes the children
bool lv_obj_is_valid(const lv_obj_t* obj);
const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
// Matches the exact class only; use lv_obj_has_class where derived classes should pass too.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);  // the class or one derived from it
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
// With three children, -1 gives the one at index 2.
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx);  // negative: from the end
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index);
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, uint32_t f);
void lv_obj_remove_flag(lv_obj_t* obj, uint32_t f);
void lv_obj_set_flag(lv_obj_t* obj, uint32_t f, bool v);
bool lv_obj_has_flag(const lv_obj_t* obj, uint32_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, uint32_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);
