// Timers: the newest first; each one due runs once a handler call.
#include "lv_private.h"

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data) {
  auto* t = static_cast<lv_timer_t*>(lv_malloc_zeroed(sizeof(lv_timer_t)));
  t->period = period;
  t->timer_cb = timer_xcb;
  t->user_data = user_data;
  t->repeat_count = -1;
  t->auto_delete = true;
  t->last_run = lv_tick_get();
  t->next = lv_global.timers;  // newest first, as they run
  lv_global.timers = t;
  return t;
}
lv_timer_t* lv_timer_create_basic(void) { return lv_timer_create(nullptr, 500, nullptr); }

void lv_timer_delete(lv_timer_t* timer) {
  // Unlinked by the handler's sweep, so a callback may delete any timer.
  timer->deleted = true;
  timer->timer_cb = nullptr;
  lv_global.timer_deleted = true;
}
void lv_timer_pause(lv_timer_t* timer) { timer->paused = true; }
void lv_timer_resume(lv_timer_t* timer) { timer->paused = false; }
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb) { timer->timer_cb = timer_cb; }
void lv_timer_set_period(lv_timer_t* timer, uint32_t period) { timer->period = period; }
void lv_timer_ready(lv_timer_t* timer) { timer->last_run = lv_tick_get() - timer->period - 1; }
void lv_timer_reset(lv_timer_t* timer) { timer->last_run = lv_tick_get(); }
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) { timer->repeat_count = repeat_count; }
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete) { timer->auto_delete = auto_delete; }
void* lv_timer_get_user_data(lv_timer_t* timer) { return timer->user_data; }
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data) { timer->user_data = user_data; }
bool lv_timer_get_paused(lv_timer_t* timer) { return timer->paused; }

static void timer_sweep() {
  lv_sweep_deleted(&lv_global.timers);
  lv_global.timer_deleted = false;
}

uint32_t lv_timer_handler(void) {
  lv_lock();
  // Each due timer runs once per call. The walk starts again from the
  // newest timer after every run, so callbacks may create or delete timers.
  static uint32_t call = 0;
  ++call;
  // The clock is read once a walk: only a callback can let time pass
  // within one, and each walk ends at the first that runs.
  bool ran = true;
  while (ran) {
    ran = false;
    const uint32_t now = lv_tick_get();
    for (lv_timer_t* t = lv_global.timers; t != nullptr; t = t->next) {
      if (t->deleted || t->paused || t->repeat_count == 0 || t->run_call == call) continue;
      if (now - t->last_run < t->period) continue;
      t->run_call = call;
      t->last_run = now;
      if (t->repeat_count > 0) t->repeat_count--;
      if (t->timer_cb != nullptr) t->timer_cb(t);
      if (!t->deleted && t->repeat_count == 0 && t->auto_delete) lv_timer_delete(t);
      if (lv_global.timer_deleted) timer_sweep();
      ran = true;
      break;
    }
  }
  uint32_t next = LV_NO_TIMER_READY;
  const uint32_t now = lv_tick_get();
  for (lv_timer_t* t = lv_global.timers; t != nullptr; t = t->next) {
    if (t->paused || t->repeat_count == 0) continue;
    uint32_t elapsed = now - t->last_run;
    uint32_t left = elapsed >= t->period ? 0 : t->period - elapsed;
    if (left < next) next = left;
  }
  lv_unlock();
  return next;
}

void lv_timer_periodic_handler(void) {
  uint32_t now = lv_tick_get();
  if (lv_global.periodic_last_tick == now && now != 0) return;
  lv_global.periodic_last_tick = now;
  lv_timer_handler();
}
