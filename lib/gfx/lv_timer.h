// Timers, run by lv_timer_handler.
#pragma once

#include <cstdint>

typedef struct lv_timer_t lv_timer_t;
typedef void (*lv_timer_cb_t)(lv_timer_t* timer);
struct lv_timer_t {
  uint32_t period;
  uint32_t last_run;
  lv_timer_cb_t timer_cb;
  void* user_data;
  int32_t repeat_count;  // -1: for ever
  bool paused;
  bool auto_delete;
  bool deleted;
  uint32_t run_call;  // the handler call that ran it last
  lv_timer_t* next;
};
#define LV_NO_TIMER_READY 0xFFFFFFFFu

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
lv_timer_t* lv_timer_create_basic(void);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
void lv_timer_ready(lv_timer_t* timer);
void lv_timer_reset(lv_timer_t* timer);
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
void* lv_timer_get_user_data(lv_timer_t* timer);
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data);
bool lv_timer_get_paused(lv_timer_t* timer);
// Runs the due timers (newest first) under the lock; returns the time to the
// next due timer.
uint32_t lv_timer_handler(void);
// lv_timer_handler, at most once per tick.
void lv_timer_periodic_handler(void);
