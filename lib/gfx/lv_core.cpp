// Start-up, tick, log, memory, the lock, colours, areas, timers, animations.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lv_private.h"

// Holds the library's shared state in one global record and the base services that work on it:
// colours, areas, the operating-system calls, tick, log, memory, timers, animations and text
// measuring. The timer handler takes the lock and runs due timers; one of those timers advances
// the animations, whose path functions turn elapsed time into values for the callbacks. Deleting a
// timer or animation just marks its record, and a later sweep unlinks and frees it. The
// operating-system table must be set before lv_init, which creates the lock through it.
lv_global_t lv_global;

// ---- Colours and areas -----------------------------------------------------

lv_color_t lv_color_hex(uint32_t c) {
  // The low byte is blue, so 0x112233 gives red 0x11, green 0x22 and blue 0x33; bits above the low
  // 24 are ignored.
  return lv_color_t{uint8_t(c & 0xFF), uint8_t((c >> 8) & 0xFF), uint8_t((c >> 16) & 0xFF)};
}
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) { return lv_color_t{b, g, r}; }
uint32_t lv_color_to_u32(lv_color_t c) {
  return 0xFF000000u | (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}
lv_color_t lv_color_white(void) { return lv_color_make(255, 255, 255); }
lv_color_t lv_color_black(void) { return lv_color_make(0, 0, 0); }
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) { return lv_mix(c1, c2, mix); }
// The level is the weight of black: 0 leaves c as it is and 255 gives black. lv_color_lighten does
// the same with white.
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t level) { return lv_color_mix(lv_color_black(), c, level); }
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t level) { return lv_color_mix(lv_color_white(), c, level); }
bool lv_color_eq(lv_color_t a, lv_color_t b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; }
uint8_t lv_color_luminance(lv_color_t c) { return lv_luma(c); }

// Integer division makes formats below one byte per pixel 0: I1 has 1 bit, and 1 / 8 is 0. Unknown
// formats give 0 too.
uint8_t lv_color_format_get_size(lv_color_format_t cf) { return uint8_t(lv_color_format_get_bpp(cf) / 8); }
uint32_t lv_color_format_get_bpp(lv_color_format_t cf) {
  switch (cf) {
    case LV_COLOR_FORMAT_L8: return 8;
    case LV_COLOR_FORMAT_I1: return 1;
    case LV_COLOR_FORMAT_RGB888: return 24;
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: return 32;
    default: return 0;
  }
}

// A negative percentage is stored above the positive range, so -5 becomes LV_PCT_POS_MAX + 5
// before the type bits are set.
int32_t lv_pct(int32_t x) { return LV_COORD_TYPE_SPEC | (x < 0 ? LV_PCT_POS_MAX - x : x); }

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2) { *area = {x1, y1, x2, y2}; }
// Both corners belong to the area, hence the + 1: x1 = 0 and x2 = 9 are 10 pixels wide.
int32_t lv_area_get_width(const lv_area_t* area) { return area->x2 - area->x1 + 1; }
int32_t lv_area_get_height(const lv_area_t* area) { return area->y2 - area->y1 + 1; }
uint32_t lv_area_get_size(const lv_area_t* area) {
  return uint32_t(lv_area_get_width(area)) * uint32_t(lv_area_get_height(area));
}
bool lv_area_intersect(lv_area_t* result, const lv_area_t* a, const lv_area_t* b) {
  // Built in a local first, so result may be the same area as a or b.
  lv_area_t r{a->x1 > b->x1 ? a->x1 : b->x1, a->y1 > b->y1 ? a->y1 : b->y1, a->x2 < b->x2 ? a->x2 : b->x2,
              a->y2 < b->y2 ? a->y2 : b->y2};
  *result = r;
  // When the areas do not meet, result has still been written, with a corner pair in reverse
  // order; use it after a true return.
  return r.x1 <= r.x2 && r.y1 <= r.y2;
}
void lv_area_join(lv_area_t* result, const lv_area_t* a, const lv_area_t* b) {
  // The smallest box around both, which also takes in any gap between them. The local lets result
  // be one of the inputs.
  lv_area_t r{a->x1 < b->x1 ? a->x1 : b->x1, a->y1 < b->y1 ? a->y1 : b->y1, a->x2 > b->x2 ? a->x2 : b->x2,
              a->y2 > b->y2 ? a->y2 : b->y2};
  *result = r;
}
bool lv_area_is_on(const lv_area_t* a, const lv_area_t* b) {
  // One shared pixel is enough, but neighbours do not count: columns 0..9 and 10..19 do not
  // overlap. join_areas in the display code grows one box by a pixel for that reason.
  return !(a->x1 > b->x2 || b->x1 > a->x2 || a->y1 > b->y2 || b->y1 > a->y2);
}
bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer) {
  return inner->x1 >= outer->x1 && inner->y1 >= outer->y1 && inner->x2 <= outer->x2 && inner->y2 <= outer->y2;
}

// ---- Operating-system layer ---------------------------------------------------

// The program gives the layer once, before the library starts; a call
// without one is a programming error.
static const lv_os_ops_t* os_ops = nullptr;
static const lv_os_ops_t& os() {
  // Stops the program here instead of calling through a null table.
  if (os_ops == nullptr) abort();
  return *os_ops;
}
// Keeps the pointer, not a copy, so the table must outlive all use of the library.
void lv_os_set_ops(const lv_os_ops_t* ops) { os_ops = ops; }

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data) {
  return os().thread_init(thread, name, prio, callback, stack_size, user_data);
}
lv_result_t lv_thread_delete(lv_thread_t* thread) { return os().thread_delete(thread); }
lv_result_t lv_mutex_init(lv_mutex_t* mutex) { return os().mutex_init(mutex); }
lv_result_t lv_mutex_lock(lv_mutex_t* mutex) { return os().mutex_lock(mutex); }
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
  return os().mutex_lock_timeout(mutex, timeout_ms);
}
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) { return os().mutex_unlock(mutex); }
lv_result_t lv_mutex_delete(lv_mutex_t* mutex) { return os().mutex_delete(mutex); }
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) { return os().thread_sync_init(sync); }
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) { return os().thread_sync_wait(sync); }
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) { return os().thread_sync_signal(sync); }
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) { return os().thread_sync_delete(sync); }
void* lv_malloc_core(size_t size) { return os().malloc(size); }
void* lv_realloc_core(void* block, size_t size) { return os().realloc(block, size); }
void lv_free_core(void* block) { os().free(block); }

// ---- Start, tick, log, memory, lock ---------------------------------------

void lv_init(void) {
  // A second call does nothing, so the lock is not initialised again while it may be held.
  if (lv_global.initialized) return;
  lv_global.initialized = true;
  lv_mutex_init(&lv_global.lock);
  lv_global.anim_timer = nullptr;
  lv_draw_sw_init();
}

bool lv_is_initialized(void) { return lv_global.initialized; }

void lv_tick_set_cb(lv_tick_get_cb_t cb) { lv_global.tick_cb = cb; }
void lv_tick_inc(uint32_t ms) { lv_global.tick = lv_global.tick + ms; }
// A registered callback takes the place of the counter, so lv_tick_inc has no effect on the time
// read while one is set.
uint32_t lv_tick_get(void) { return lv_global.tick_cb != nullptr ? lv_global.tick_cb() : lv_global.tick; }
// Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 it gives 32.
uint32_t lv_tick_elaps(uint32_t prev_tick) { return lv_tick_get() - prev_tick; }
void lv_delay_set_cb(lv_delay_cb_t cb) { lv_global.delay_cb = cb; }
void lv_delay_ms(uint32_t ms) {
  if (lv_global.delay_cb != nullptr) {
    lv_global.delay_cb(ms);
    return;
  }
  // Without a delay callback this spins on the tick, so something else, such as an interrupt or
  // the tick callback, must move the tick on or the loop does not end.
  uint32_t start = lv_tick_get();
  while (lv_tick_elaps(start) < ms) {
  }
}

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) { lv_global.log_cb = print_cb; }
void lv_log_add(lv_log_level_t level, const char* format, ...) {
  // The level indexes names below, so it has to be checked before use; with no print callback the
  // formatting is skipped altogether.
  if (lv_global.log_cb == nullptr || level < 0 || level >= LV_LOG_LEVEL_NONE) return;
  static const char* const names[] = {"Trace", "Info", "Warn", "Error", "User"};
  char line[256];
  int n = snprintf(line, sizeof(line), "[%s] ", names[level]);
  va_list args;
  va_start(args, format);
  // One byte less than the space left is offered, to keep room for the newline. With the 8
  // characters of "[Trace] ", the text is cut at 246, the newline lands at index 254 and the
  // terminator at 255.
  vsnprintf(line + n, sizeof(line) - size_t(n) - 1, format, args);
  va_end(args);
  // The length is measured because vsnprintf returns the length the text would have had without
  // the cut.
  size_t len = strlen(line);
  line[len] = '\n';
  line[len + 1] = '\0';
  lv_global.log_cb(level, line);
}

// A request for 0 bytes asks for 1, so the result does not depend on how the system allocator
// treats zero.
void* lv_malloc(size_t size) { return lv_malloc_core(size == 0 ? 1 : size); }
void* lv_malloc_zeroed(size_t size) {
  void* p = lv_malloc(size);
  if (p != nullptr) memset(p, 0, size);
  return p;
}
// Size 0 becomes 1 here as well, so shrinking to nothing is not taken as a free. Use lv_free to
// release a block.
void* lv_realloc(void* block, size_t size) { return lv_realloc_core(block, size == 0 ? 1 : size); }
void lv_free(void* block) {
  if (block != nullptr) lv_free_core(block);
}
// The copy includes the terminator and belongs to the caller, who releases it with lv_free.
char* lv_strdup(const char* text) {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(lv_malloc(n));
  memcpy(copy, text, n);
  return copy;
}

void lv_lock(void) { lv_mutex_lock(&lv_global.lock); }
lv_result_t lv_lock_timeout(uint32_t timeout_ms) { return lv_mutex_lock_timeout(&lv_global.lock, timeout_ms); }
void lv_unlock(void) { lv_mutex_unlock(&lv_global.lock); }

// ---- Timers ------------------------------------------------------------------

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data) {
  auto* t = static_cast<lv_timer_t*>(lv_malloc_zeroed(sizeof(lv_timer_t)));
  t->period = period;
  t->timer_cb = timer_xcb;
  t->user_data = user_data;
  // A negative count means no limit, because the handler counts down positive values only.
  t->repeat_count = -1;
  t->auto_delete = true;
  // The first run comes one full period after creation; lv_timer_ready brings it forward.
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
// last_run is left alone, so a timer resumed after more than a period is due at once. Call
// lv_timer_reset as well to start a fresh period, as lv_anim_start does.
void lv_timer_pause(lv_timer_t* timer) { timer->paused = true; }
void lv_timer_resume(lv_timer_t* timer) { timer->paused = false; }
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb) { timer->timer_cb = timer_cb; }
// The new period counts from the last run, so shortening it can make the timer due at the next
// handler call.
void lv_timer_set_period(lv_timer_t* timer, uint32_t period) { timer->period = period; }
// Puts the last run just over a period back: with a period of 500 the handler sees 501 ms elapsed.
// The unsigned subtraction may wrap, and the handler's own subtraction undoes that.
void lv_timer_ready(lv_timer_t* timer) { timer->last_run = lv_tick_get() - timer->period - 1; }
void lv_timer_reset(lv_timer_t* timer) { timer->last_run = lv_tick_get(); }
// At 0 the handler skips the timer. Automatic deletion is tested right after a run, so setting 0
// from outside a callback leaves the timer idle in the list.
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) { timer->repeat_count = repeat_count; }
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete) { timer->auto_delete = auto_delete; }
void* lv_timer_get_user_data(lv_timer_t* timer) { return timer->user_data; }
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data) { timer->user_data = user_data; }
bool lv_timer_get_paused(lv_timer_t* timer) { return timer->paused; }

// Frees the records marked deleted: callbacks only mark them, so that a
// walk in progress never meets a freed record.
template <typename T>
static void sweep(T** head) {
  // Points at the pointer that leads to the current item, so the head and the middle of the list
  // are unlinked the same way.
  T** link = head;
  while (*link != nullptr) {
    T* item = *link;
    if (item->deleted) {
      *link = item->next;
      lv_free(item);
    } else {
      // Advances past kept items only. After a removal, link already leads to the following item,
      // and moving on would skip it.
      link = &item->next;
    }
  }
}
static void timer_sweep() {
  sweep(&lv_global.timers);
  lv_global.timer_deleted = false;
}

uint32_t lv_timer_handler(void) {
  lv_lock();
  // Each due timer runs once per call. The walk starts again from the
  // newest timer after every run, so callbacks may create or delete timers.
  static uint32_t call = 0;
  // Numbers this call. A timer stores the number when it runs, which keeps a timer with period 0
  // from running again in the restarted walks.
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
      // Counted from now and not from the due time, so missed periods are not made up: with a
      // period of 30 and a last run at 0, a call at 100 runs it once and it is next due at 130.
      t->last_run = now;
      // Counted down before the callback, which therefore sees the number of runs left after this
      // one and may set a new count.
      if (t->repeat_count > 0) t->repeat_count--;
      if (t->timer_cb != nullptr) t->timer_cb(t);
      if (!t->deleted && t->repeat_count == 0 && t->auto_delete) lv_timer_delete(t);
      // The sweep may free t itself, so t must not be touched after this line; the break below
      // restarts from the head.
      if (lv_global.timer_deleted) timer_sweep();
      ran = true;
      break;
    }
  }
  uint32_t next = LV_NO_TIMER_READY;
  // Read again because the callbacks above may have taken time.
  const uint32_t now = lv_tick_get();
  for (lv_timer_t* t = lv_global.timers; t != nullptr; t = t->next) {
    if (t->paused || t->repeat_count == 0) continue;
    uint32_t elapsed = now - t->last_run;
    // An overdue timer gives 0 instead of wrapping to a huge wait. With a period of 30 and 12
    // elapsed, 18 are left. If no timer can run, LV_NO_TIMER_READY is returned.
    uint32_t left = elapsed >= t->period ? 0 : t->period - elapsed;
    if (left < next) next = left;
  }
  lv_unlock();
  return next;
}

void lv_timer_periodic_handler(void) {
  uint32_t now = lv_tick_get();
  // Lets repeated calls within one tick through once. Tick 0 is exempt, so a stored 0 cannot block
  // a call made at tick 0.
  if (lv_global.periodic_last_tick == now && now != 0) return;
  lv_global.periodic_last_tick = now;
  lv_timer_handler();
}

// ---- Animations ----------------------------------------------------------------

void lv_anim_init(lv_anim_t* a) {
  // Clears every callback and flag, so this must come before the setters. The defaults are one
  // linear pass from 0 to 100 in 500 ms.
  memset(a, 0, sizeof(*a));
  a->duration = 500;
  a->start_value = 0;
  a->end_value = 100;
  a->repeat_cnt = 1;
  a->path_cb = lv_anim_path_linear;
  a->early_apply = true;
}
void lv_anim_set_var(lv_anim_t* a, void* var) { a->var = var; }
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb) { a->exec_cb = exec_cb; }
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb) { a->custom_exec_cb = exec_cb; }
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
  a->start_value = start;
  // The timer skips the callbacks while the value equals current_value, so it has to begin at the
  // start value.
  a->current_value = start;
  a->end_value = end;
}
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) { a->duration = int32_t(duration); }
// A delay is negative time: 200 gives act_time -200, and the pass begins when it reaches 0.
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) { a->act_time = -int32_t(delay); }
// 0 means no playback. Otherwise each forward pass is followed by one from end to start lasting
// this long.
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration) { a->playback_duration = duration; }
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay) { a->playback_delay = delay; }
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t count) { a->repeat_cnt = count; }
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay) { a->repeat_delay = delay; }
void lv_anim_set_early_apply(lv_anim_t* a, bool en) { a->early_apply = en; }
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb) { a->path_cb = path_cb; }
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
  a->bezier3 = {x1, y1, x2, y2};
}
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb) { a->start_cb = start_cb; }
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb) { a->completed_cb = completed_cb; }
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb) { a->deleted_cb = deleted_cb; }
void lv_anim_set_user_data(lv_anim_t* a, void* user_data) { a->user_data = user_data; }
void* lv_anim_get_user_data(const lv_anim_t* a) { return a->user_data; }

static void anim_exec(lv_anim_t* a, int32_t value) {
  // Stored before the callbacks, so they can read the new value from the record. If the first
  // deletes the animation, the record is merely marked and the second call still gets valid
  // memory.
  a->current_value = value;
  if (a->exec_cb != nullptr) a->exec_cb(a->var, value);
  if (a->custom_exec_cb != nullptr) a->custom_exec_cb(a, value);
}

static void anim_sweep() {
  sweep(&lv_global.anims);
  lv_global.anim_deleted = false;
}

static void anim_remove(lv_anim_t* a) {
  // Makes deleted_cb run once. The mark is set before the callback, so a delete made from inside
  // it returns here.
  if (a->deleted) return;
  a->deleted = true;
  lv_global.anim_deleted = true;
  if (a->deleted_cb != nullptr) a->deleted_cb(a);
}

// Advances every animation by the time since the timer's last run.
static void anim_timer_cb(lv_timer_t*) {
  uint32_t now = lv_tick_get();
  uint32_t elapsed = now - lv_global.anim_last_tick;
  // One elapsed time serves the whole walk, so animations started together stay in step.
  lv_global.anim_last_tick = now;
  for (lv_anim_t* a = lv_global.anims; a != nullptr; a = a->next) a->run_round = false;
  // Restart the walk after every step: callbacks may start or delete
  // animations; each one advances once.
  bool again = true;
  while (again) {
    again = false;
    for (lv_anim_t* a = lv_global.anims; a != nullptr; a = a->next) {
      if (a->deleted || a->run_round) continue;
      a->run_round = true;
      int32_t before = a->act_time;
      a->act_time += int32_t(elapsed);
      // True when the delay runs out in this step. Later delays between passes do not repeat
      // start_cb, because start_cb_called stays set.
      if (before < 0 && a->act_time >= 0 && !a->start_cb_called) {
        a->start_cb_called = true;
        if (a->start_cb != nullptr) a->start_cb(a);
        if (a->deleted) {
          again = true;
          break;
        }
      }
      if (a->act_time >= 0) {
        // Cuts the overshoot so that the pass ends exactly on its end value: with a duration of
        // 500 and steps of 33, 495 + 33 = 528 becomes 500.
        if (a->act_time > a->duration) a->act_time = a->duration;
        int32_t value = a->path_cb != nullptr ? a->path_cb(a) : a->end_value;
        // Unchanged values are not sent again, except at the end of a pass, where the callbacks
        // get the final value in any case.
        if (value != a->current_value || a->act_time == a->duration) anim_exec(a, value);
        if (!a->deleted && a->act_time >= a->duration) {
          // End of a pass: play back, repeat or finish.
          if (a->playback_duration != 0 && !a->playback_now) {
            // Playback is an ordinary pass with start and end swapped, so the path functions need
            // no special case. The two durations are swapped as well, which keeps the forward one
            // for the way back.
            a->playback_now = true;
            a->act_time = -int32_t(a->playback_delay);
            int32_t t = a->start_value;
            a->start_value = a->end_value;
            a->end_value = t;
            int32_t d = a->duration;
            a->duration = int32_t(a->playback_duration);
            a->playback_duration = uint32_t(d);
          } else {
            if (a->playback_now) {
              // Undoes the swap, so the next repeat runs forward with the original values. The
              // count drops after the playback: with a count of 2 the order is forward, back,
              // forward, back.
              a->playback_now = false;
              int32_t t = a->start_value;
              a->start_value = a->end_value;
              a->end_value = t;
              int32_t d = a->duration;
              a->duration = int32_t(a->playback_duration);
              a->playback_duration = uint32_t(d);
            }
            // A count of 0 plays once, as 1 does.
            if (a->repeat_cnt != LV_ANIM_REPEAT_INFINITE && a->repeat_cnt > 0) a->repeat_cnt--;
            if (a->repeat_cnt == 0) {
              // Finished: out of the list first, so the completion may start
              // a new animation of the same variable; then completed, deleted.
              lv_anim_t copy = *a;
              a->deleted = true;
              lv_global.anim_deleted = true;
              if (copy.completed_cb != nullptr) copy.completed_cb(&copy);
              if (copy.deleted_cb != nullptr) copy.deleted_cb(&copy);
            } else {
              // The next pass waits as negative time, in the same way as the first delay.
              a->act_time = -int32_t(a->repeat_delay);
            }
          }
        }
      }
      again = true;
      break;
    }
  }
  // Freed here, after the walk, when no loop holds a pointer into the list.
  if (lv_global.anim_deleted) anim_sweep();
  // A paused timer is left out of the handler's wait time, so an idle list causes no wake-ups.
  if (lv_global.anims == nullptr && lv_global.anim_timer != nullptr) lv_timer_pause(lv_global.anim_timer);
}

lv_timer_t* lv_anim_get_timer(void) {
  if (lv_global.anim_timer == nullptr) {
    lv_global.anim_timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
    lv_timer_pause(lv_global.anim_timer);
  }
  return lv_global.anim_timer;
}

lv_anim_t* lv_anim_start(const lv_anim_t* a) {
  // A new animation replaces the earlier one of the same variable and callback. With just a custom
  // callback, exec_cb is null and matches any, so all animations of that variable go.
  if (a->exec_cb != nullptr || a->custom_exec_cb != nullptr) lv_anim_delete(a->var, a->exec_cb);
  lv_timer_t* timer = lv_anim_get_timer();
  if (lv_global.anims == nullptr || timer->paused) {
    // The last tick is stale after an idle time; without this, the first step would count the
    // whole pause as elapsed.
    lv_global.anim_last_tick = lv_tick_get();
    lv_timer_resume(timer);
    lv_timer_reset(timer);
  }
  auto* run = static_cast<lv_anim_t*>(lv_malloc(sizeof(lv_anim_t)));
  *run = *a;
  // The source may itself be a copy of a used animation, as in a completion callback, so its
  // progress flags are cleared.
  run->deleted = false;
  run->playback_now = false;
  run->start_cb_called = false;
  // Started this moment: the next timer run counts from now, not from the
  // timer's last run.
  run->act_time -= int32_t(lv_tick_get() - lv_global.anim_last_tick);
  // When started from a callback during a walk, it must not advance in that same round.
  run->run_round = true;
  // Appended, so animations advance in the order they were started.
  lv_anim_t** link = &lv_global.anims;
  while (*link != nullptr) link = &(*link)->next;
  run->next = nullptr;
  *link = run;
  // If the correction above made the time negative, start_cb waits for the timer step that crosses
  // 0.
  if (run->act_time >= 0 && !run->start_cb_called) {
    run->start_cb_called = true;
    if (run->start_cb != nullptr) run->start_cb(run);
  }
  // Shows the start value at once, even before a delay. Without early_apply the variable keeps its
  // old value until the delay is over.
  if (run->early_apply) anim_exec(run, run->start_value);
  // The record belongs to the list; the caller must not free it, and the pointer ends with the
  // animation.
  return run;
}

// A null var or exec_cb matches anything, so two nulls delete all. Records are marked here and
// deleted_cb runs before the return.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
  bool found = false;
  for (lv_anim_t* a = lv_global.anims; a != nullptr; a = a->next) {
    if (a->deleted) continue;
    if ((var == nullptr || a->var == var) && (exec_cb == nullptr || a->exec_cb == exec_cb)) {
      anim_remove(a);
      found = true;
    }
  }
  return found;
}
void lv_anim_delete_all(void) { lv_anim_delete(nullptr, nullptr); }
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
  for (lv_anim_t* a = lv_global.anims; a != nullptr; a = a->next) {
    // Unlike in lv_anim_delete, a null var is compared as a value here and finds animations whose
    // var is null.
    if (!a->deleted && a->var == var && (exec_cb == nullptr || a->exec_cb == exec_cb)) return a;
  }
  return nullptr;
}
uint16_t lv_anim_count_running(void) {
  uint16_t n = 0;
  for (lv_anim_t* a = lv_global.anims; a != nullptr; a = a->next) n += a->deleted ? 0 : 1;
  return n;
}

// Progress 0..1024 of the pass, then the value between start and end.
static int32_t anim_progress(const lv_anim_t* a) {
  // A pass without length is complete at once, which also avoids a division by zero.
  if (a->duration <= 0) return 1024;
  int32_t t = a->act_time < 0 ? 0 : a->act_time;
  // 250 of 500 ms gives 512. The product is 64-bit because 32 bits would overflow after about 35
  // minutes.
  return int32_t((int64_t(t) * 1024) / a->duration);
}
static int32_t anim_value(const lv_anim_t* a, int32_t step) {
  int64_t delta = int64_t(a->end_value) - a->start_value;
  // The shift divides by 1024 and rounds down: step 341 gives 33 from 0 to 100 and 66 from 100 to
  // 0. Step 1024 gives the end value exactly, and larger steps go beyond it.
  return a->start_value + int32_t((delta * step) >> 10);
}

// x(t) or y(t) of the curve for t in 0..1024, control values p1 and p2.
static int64_t bezier_coord(int64_t t, int64_t p1, int64_t p2) {
  int64_t u = 1024 - t;
  // 3u²t p1 + 3ut² p2 + t³ 1024, over 1024³.
  return (3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * 1024) >> 30;
}
int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (x <= 0) return 0;
  if (x >= 1024) return 1024;
  // x(t) grows with t for control x in 0..1024: bisect for t.
  int64_t lo = 0, hi = 1024;
  // Keeps x(lo) < x <= x(hi) and halves the range ten times, from 1024 to 1, leaving hi as the
  // smallest t that reaches x. With controls 430 and 594, x = 512 ends at t = 512.
  while (hi - lo > 1) {
    int64_t mid = (lo + hi) / 2;
    if (bezier_coord(mid, x1, x2) < x)
      lo = mid;
    else
      hi = mid;
  }
  return int32_t(bezier_coord(hi, y1, y2));
}

int32_t lv_anim_path_linear(const lv_anim_t* a) { return anim_value(a, anim_progress(a)); }
int32_t lv_anim_path_ease_in(const lv_anim_t* a) {
  // The first control point lies on the time axis, so the value starts slowly and gains speed;
  // lv_anim_path_ease_out mirrors this with a slow end.
  return anim_value(a, lv_cubic_bezier(anim_progress(a), 430, 0, 1024, 1024));
}
int32_t lv_anim_path_ease_out(const lv_anim_t* a) {
  return anim_value(a, lv_cubic_bezier(anim_progress(a), 0, 0, 594, 1024));
}
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
  return anim_value(a, lv_cubic_bezier(anim_progress(a), 430, 0, 594, 1024));
}
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a) {
  const lv_anim_bezier3_para_t& p = a->bezier3;
  // x1 and x2 must stay within 0..1024 for the search to work; y1 and y2 may lie outside it to
  // overshoot the end values.
  return anim_value(a, lv_cubic_bezier(anim_progress(a), p.x1, p.y1, p.x2, p.y2));
}

// ---- Fonts and text --------------------------------------------------------------

int32_t lv_font_get_line_height(const lv_font_t* font) { return font->line_height; }
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next) {
  for (const lv_font_t* f = font; f != nullptr; f = f->fallback) {
    // The first font in the fallback chain that knows the letter fills dsc. If none does, dsc is
    // cleared, so callers that ignore the result read a zero width.
    if (f->get_glyph_dsc != nullptr && f->get_glyph_dsc(f, dsc, letter, letter_next)) return true;
  }
  *dsc = lv_font_glyph_dsc_t{};
  return false;
}

uint32_t lv_text_utf8_next(const char* text, uint32_t* index) {
  auto b = [&](uint32_t k) { return uint8_t(text[*index + k]); };
  uint8_t c = b(0);
  uint32_t n = 1, letter = c;
  // The tests stop at the first byte that is not a continuation byte, and the terminator is not
  // one, so a cut sequence is not read past its end.
  if (c >= 0xF0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 && (b(3) & 0xC0) == 0x80) {
    letter = (uint32_t(c & 0x07) << 18) | (uint32_t(b(1) & 0x3F) << 12) | (uint32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    n = 4;
  } else if (c >= 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    // Joins 4 + 6 + 6 bits: the bytes E2 82 AC give 0x20AC.
    letter = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    n = 3;
  } else if (c >= 0xC0 && (b(1) & 0xC0) == 0x80) {
    letter = (uint32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    n = 2;
  }
  *index += n;
  // A byte that fits no sequence is returned as its own value and moves the index by 1. So does
  // the terminator, which callers must therefore test for first.
  return letter;
}

int32_t lv_text_get_width(const char* text, uint32_t length, const lv_font_t* font, int32_t letter_space) {
  int32_t w = 0;
  uint32_t i = 0;
  bool any = false;
  // The length is in bytes, not letters; a letter that starts before it is counted whole.
  while (i < length && text[i] != '\0') {
    uint32_t letter = lv_text_utf8_next(text, &i);
    // Looks ahead with a separate index, so the next letter can affect this glyph without being
    // consumed. The last letter gets 0 as its next.
    uint32_t probe = i;
    uint32_t next = (i < length && text[i] != '\0') ? lv_text_utf8_next(text, &probe) : 0;
    lv_font_glyph_dsc_t g;
    lv_font_get_glyph_dsc(font, &g, letter, next);
    w += g.adv_w + letter_space;
    any = true;
  }
  // Spacing counts between letters only: three letters of 10 with a space of 2 add up to 36, less
  // 2 is 34. Empty text gives 0, not a negative width.
  return any ? w - letter_space : 0;
}
