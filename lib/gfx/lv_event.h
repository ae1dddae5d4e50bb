// Events and their callbacks.
#pragma once

#include <cstdint>

#include "lv_anim.h"
#include "lv_types.h"

typedef enum : uint16_t {
  LV_EVENT_ALL = 0,
  LV_EVENT_PRESSED,
  LV_EVENT_CLICKED,
  LV_EVENT_RELEASED,
  LV_EVENT_SCROLL_BEGIN,
  LV_EVENT_SCROLL_END,
  LV_EVENT_SCROLL,
  LV_EVENT_FOCUSED,
  LV_EVENT_DEFOCUSED,
  LV_EVENT_KEY,
  LV_EVENT_VALUE_CHANGED,
  LV_EVENT_DRAW_MAIN_BEGIN,
  LV_EVENT_DRAW_MAIN,
  LV_EVENT_DRAW_MAIN_END,
  LV_EVENT_DRAW_POST_BEGIN,
  LV_EVENT_DRAW_POST,
  LV_EVENT_DRAW_POST_END,
  LV_EVENT_CREATE,
  LV_EVENT_DELETE,
  LV_EVENT_CHILD_CHANGED,
  LV_EVENT_CHILD_CREATED,
  LV_EVENT_CHILD_DELETED,
  LV_EVENT_SIZE_CHANGED,
  LV_EVENT_STYLE_CHANGED,
  LV_EVENT_LAYOUT_CHANGED,
  LV_EVENT_INVALIDATE_AREA,
  LV_EVENT_REFR_START,
  LV_EVENT_REFR_READY,
  LV_EVENT_RENDER_START,
  LV_EVENT_RENDER_READY,
  LV_EVENT_FLUSH_START,
  LV_EVENT_FLUSH_FINISH,
  // Ours for content sizes: the parameter is an lv_point_t holding the known
  // content width and height (-1: not known yet); a class whose own content
  // has a size (a label's text) raises them to it.
  LV_EVENT_GET_SELF_SIZE,
  LV_EVENT_LAST,
  LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

struct lv_event_t {
  void* current_target;
  void* original_target;
  lv_event_code_t code;
  void* user_data;
  void* param;
  bool deleted;  // the current target was deleted by a callback
  bool stop_bubbling;
  bool stop_processing;
  lv_event_t* prev;
};

// Events: the class's handler first, then the callbacks in the order added;
// then the parent's when the object has LV_OBJ_FLAG_EVENT_BUBBLE (drawing,
// delete and creation events never bubble).
void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data);
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
bool lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data);
uint32_t lv_obj_get_event_count(lv_obj_t* obj);
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);
lv_event_code_t lv_event_get_code(lv_event_t* e);
void* lv_event_get_target(lv_event_t* e);
void* lv_event_get_current_target(lv_event_t* e);
lv_obj_t* lv_event_get_target_obj(lv_event_t* e);
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
void* lv_event_get_param(lv_event_t* e);
lv_layer_t* lv_event_get_layer(lv_event_t* e);
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e);
uint32_t lv_event_get_key(lv_event_t* e);
void lv_event_stop_bubbling(lv_event_t* e);
void lv_event_stop_processing(lv_event_t* e);
