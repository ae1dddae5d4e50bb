// Animations, run by their timer.
#pragma once

#include <cstdint>

#include "lv_timer.h"

typedef struct lv_anim_t lv_anim_t;
// Returns the value for the record's current act_time; it must not expect to change the record.
typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t* a);
typedef void (*lv_anim_exec_xcb_t)(void* var, int32_t value);
typedef void (*lv_anim_custom_exec_cb_t)(lv_anim_t* a, int32_t value);
typedef void (*lv_anim_start_cb_t)(lv_anim_t* a);
// On completion this gets a temporary copy of the record, already out of the running set, so the
// pointer must not be kept.
typedef void (*lv_anim_completed_cb_t)(lv_anim_t* a);
// Runs after completed_cb when an animation finishes, and alone when it is deleted early.
typedef void (*lv_anim_deleted_cb_t)(lv_anim_t* a);
// The timer never counts this value down, so such an animation runs until it is deleted.
#define LV_ANIM_REPEAT_INFINITE 0xFFFFFFFFu
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFFu
typedef enum { LV_ANIM_OFF = 0, LV_ANIM_ON = 1 } lv_anim_enable_t;

// Control points in the 1024 scale. Keep x1 and x2 within 0..1024, as the search for the curve
// parameter relies on x growing with it.
typedef struct {
  int16_t x1;
  int16_t y1;
  int16_t x2;
  int16_t y2;
} lv_anim_bezier3_para_t;

// Serves both as the caller's template and as the running record. Since lv_anim_start copies it, a
// template may live on the stack, and later setter calls on it don't touch the running animation.
struct lv_anim_t {
  // Passed to exec_cb as it is, and also the key by which animations are found and deleted.
  void* var;
  lv_anim_exec_xcb_t exec_cb;
  lv_anim_custom_exec_cb_t custom_exec_cb;
  lv_anim_start_cb_t start_cb;
  lv_anim_completed_cb_t completed_cb;
  lv_anim_deleted_cb_t deleted_cb;
  lv_anim_path_cb_t path_cb;
  void* user_data;
  lv_anim_bezier3_para_t bezier3;
  int32_t start_value;
  // The value last handed to the exec callbacks.
  int32_t current_value;
  int32_t end_value;
  // Swapped with playback_duration while playback runs, just as start_value and end_value are
  // swapped.
  int32_t duration;
  int32_t act_time;  // negative while a delay runs
  uint32_t playback_delay;
  uint32_t playback_duration;
  uint32_t repeat_delay;
  uint32_t repeat_cnt;
  bool early_apply;
  bool playback_now;
  bool start_cb_called;
  // Set once the animation has advanced in the current timer run, or if it was started during it.
  bool run_round;
  // Marked for removal; the record stays linked until the timer sweeps the list.
  bool deleted;
  lv_anim_t* next;
};

void lv_anim_init(lv_anim_t* a);
void lv_anim_set_var(lv_anim_t* a, void* var);
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb);
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb);
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end);
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t count);
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_early_apply(lv_anim_t* a, bool en);
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb);
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb);
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb);
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb);
void lv_anim_set_user_data(lv_anim_t* a, void* user_data);
void* lv_anim_get_user_data(const lv_anim_t* a);
// Copies the record and runs it; an animation of the same variable and
// exec callback that runs already is deleted first. Returns the running copy.
lv_anim_t* lv_anim_start(const lv_anim_t* a);
// Returns whether at least one animation matched; deleted_cb runs before it returns.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
void lv_anim_delete_all(void);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
// Includes animations still waiting out a delay.
uint16_t lv_anim_count_running(void);
lv_timer_t* lv_anim_get_timer(void);
int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a);
// Cubic Bezier from (0, 0) to (1024, 1024) with the two control points, in
// the 1024 scale: the y for an x of 0..1024.
int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
