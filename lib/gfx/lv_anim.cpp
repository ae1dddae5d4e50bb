// Animations: one timer advances them all; paths and the Bezier curve.
#include <cstring>
#include <utility>

#include "lv_private.h"

// Must come before the setters, since it wipes the whole record. Zeroed callbacks count as not
// set, and a zero act_time means no delay.
void lv_anim_init(lv_anim_t* a) {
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
// current_value starts at the start value too, because the timer skips exec callbacks for values
// that haven't changed.
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
  a->start_value = start;
  a->current_value = start;
  a->end_value = end;
}
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) { a->duration = int32_t(duration); }
// A delay is kept as negative time: 300 gives act_time -300, and the pass begins once the timer
// has counted it up to 0.
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) { a->act_time = -int32_t(delay); }
// Any value but 0 switches on the way back after each forward pass.
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration) { a->playback_duration = duration; }
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay) { a->playback_delay = delay; }
// A forward pass and its playback count together as one repetition.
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

// current_value is stored before the callbacks so they see it in the record, and so the timer can
// compare the next value with the last one delivered.
static void anim_exec(lv_anim_t* a, int32_t value) {
  a->current_value = value;
  if (a->exec_cb != nullptr) a->exec_cb(a->var, value);
  if (a->custom_exec_cb != nullptr) a->custom_exec_cb(a, value);
}

// The other way: playback runs from the end to the start, with its own
// duration, and back again.
static void anim_swap_direction(lv_anim_t* a) {
  // Calling this twice restores the record: 500 forward and 200 back become 200 and 500, then 500
  // and 200 again. While playback runs, playback_duration therefore holds the forward duration.
  std::swap(a->start_value, a->end_value);
  const int32_t d = a->duration;
  a->duration = int32_t(a->playback_duration);
  a->playback_duration = uint32_t(d);
}

// Runs only after the timer's walk has ended, as a removal during the walk could pull the current
// record from under it.
static void anim_sweep() {
  lv_sweep_deleted(&lv_global.anims);
  lv_global.anim_deleted = false;
}

// Only marks the record, which stays linked so that a walk in progress can still follow its next
// pointer. The mark is set before deleted_cb runs, so a nested delete returns at once and the
// callback runs a single time.
static void anim_remove(lv_anim_t* a) {
  if (a->deleted) return;
  a->deleted = true;
  lv_global.anim_deleted = true;
  if (a->deleted_cb != nullptr) a->deleted_cb(a);
}

// Advances every animation by the time since the timer's last run.
static void anim_timer_cb(lv_timer_t*) {
  uint32_t now = lv_tick_get();
  // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 is 32.
  uint32_t elapsed = now - lv_global.anim_last_tick;
  lv_global.anim_last_tick = now;
  for (lv_anim_t* a = lv_global.anims; a != nullptr; a = a->next) a->run_round = false;
  // Restart the walk after every step: callbacks may start or delete
  // animations; each one advances once.
  bool again = true;
  // Ends when a walk finds no animation left to advance. run_round is set before any callback
  // runs, so no animation is picked twice.
  while (again) {
    again = false;
    for (lv_anim_t* a = lv_global.anims; a != nullptr; a = a->next) {
      if (a->deleted || a->run_round) continue;
      a->run_round = true;
      int32_t before = a->act_time;
      a->act_time += int32_t(elapsed);
      // Catches the end of the first delay: -20 plus 33 elapsed gives 13, and those 13 ms already
      // count towards the pass. start_cb_called keeps later playback and repeat delays, which
      // cross 0 as well, from calling start_cb again.
      if (before < 0 && a->act_time >= 0 && !a->start_cb_called) {
        a->start_cb_called = true;
        if (a->start_cb != nullptr) a->start_cb(a);
        if (a->deleted) {
          again = true;
          break;
        }
      }
      if (a->act_time >= 0) {
        // Clamped so that the path sees a complete pass. Time beyond the end is dropped, not
        // carried into the next pass.
        if (a->act_time > a->duration) a->act_time = a->duration;
        int32_t value = a->path_cb != nullptr ? a->path_cb(a) : a->end_value;
        // Unchanged values are not sent again, except at the end of a pass, where the callback
        // runs in any case.
        if (value != a->current_value || a->act_time == a->duration) anim_exec(a, value);
        // The exec callback may have deleted this animation, so the mark is tested again.
        if (!a->deleted && a->act_time >= a->duration) {
          // End of a pass: play back, repeat or finish.
          if (a->playback_duration != 0 && !a->playback_now) {
            // playback_now sends the end of the way back into the other branch, as
            // playback_duration is still not 0 after the swap.
            a->playback_now = true;
            a->act_time = -int32_t(a->playback_delay);
            anim_swap_direction(a);
          } else {
            // Swapped back first, so that the next repetition starts from the original start value
            // with the forward duration.
            if (a->playback_now) {
              a->playback_now = false;
              anim_swap_direction(a);
            }
            // A count of 0 plays once, as 1 does.
            if (a->repeat_cnt != LV_ANIM_REPEAT_INFINITE && a->repeat_cnt > 0) a->repeat_cnt--;
            if (a->repeat_cnt == 0) {
              // Finished: out of the list first, so the completion may start
              // a new animation of the same variable; then completed, deleted.
              lv_anim_t copy = *a;
              // The callbacks below get the copy on the stack, so its address is good only during
              // the call and differs from the pointer lv_anim_start returned.
              a->deleted = true;
              lv_global.anim_deleted = true;
              if (copy.completed_cb != nullptr) copy.completed_cb(&copy);
              if (copy.deleted_cb != nullptr) copy.deleted_cb(&copy);
            } else {
              a->act_time = -int32_t(a->repeat_delay);
            }
          }
        }
      }
      again = true;
      break;
    }
  }
  if (lv_global.anim_deleted) anim_sweep();
  // Tested after the sweep, when finished records no longer count. lv_anim_start resumes the
  // timer.
  if (lv_global.anims == nullptr && lv_global.anim_timer != nullptr) lv_timer_pause(lv_global.anim_timer);
}

// Creates the timer on first use and leaves it paused, as there is nothing to advance until
// lv_anim_start resumes it.
lv_timer_t* lv_anim_get_timer(void) {
  if (lv_global.anim_timer == nullptr) {
    lv_global.anim_timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
    lv_timer_pause(lv_global.anim_timer);
  }
  return lv_global.anim_timer;
}

lv_anim_t* lv_anim_start(const lv_anim_t* a) {
  // A null exec_cb matches any callback, so starting an animation that has only custom_exec_cb
  // deletes every animation of its var.
  if (a->exec_cb != nullptr || a->custom_exec_cb != nullptr) lv_anim_delete(a->var, a->exec_cb);
  lv_timer_t* timer = lv_anim_get_timer();
  // After an idle spell the last tick is old; without this the first run would count the idle time
  // as progress.
  if (lv_global.anims == nullptr || timer->paused) {
    lv_global.anim_last_tick = lv_tick_get();
    lv_timer_resume(timer);
    lv_timer_reset(timer);
  }
  auto* run = static_cast<lv_anim_t*>(lv_malloc(sizeof(lv_anim_t)));
  *run = *a;
  // The source may be a record that has already run, such as the one completed_cb receives, so its
  // run state is cleared.
  run->deleted = false;
  run->playback_now = false;
  run->start_cb_called = false;
  // Started this moment: the next timer run counts from now, not from the
  // timer's last run.
  run->act_time -= int32_t(lv_tick_get() - lv_global.anim_last_tick);
  // Keeps an animation started from a callback out of the timer run in progress.
  run->run_round = true;
  // Appended, so animations advance in the order they were started.
  lv_anim_t** link = &lv_global.anims;
  while (*link != nullptr) link = &(*link)->next;
  run->next = nullptr;
  *link = run;
  // With other animations running, act_time may be below 0 even without a delay: started 10 ms
  // after the last run it is -10, and a run 33 ms after that last one brings it to 23. The timer
  // then calls start_cb.
  if (run->act_time >= 0 && !run->start_cb_called) {
    run->start_cb_called = true;
    if (run->start_cb != nullptr) run->start_cb(run);
  }
  // Writes the start value at once, even while a delay is still to run.
  if (run->early_apply) anim_exec(run, run->start_value);
  return run;
}

// Null for var or exec_cb matches anything. Matches are only marked here; the next timer run
// sweeps them.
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
// Unlike in lv_anim_delete, a null var is no wildcard here. The first match in start order is
// returned.
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
  for (lv_anim_t* a = lv_global.anims; a != nullptr; a = a->next) {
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
  // Without a duration the pass counts as complete, which also avoids dividing by zero.
  if (a->duration <= 0) return 1024;
  int32_t t = a->act_time < 0 ? 0 : a->act_time;
  return int32_t((int64_t(t) * 1024) / a->duration);
}
static int32_t anim_value(const lv_anim_t* a, int32_t step) {
  // 64 bits, since the difference of two int32_t values may not fit in one. From 100 to 0 at step
  // 512: -51200 >> 10 is -50, giving 50.
  int64_t delta = int64_t(a->end_value) - a->start_value;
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
  // Keeps x(lo) < x <= x(hi), so hi ends as the smallest t that reaches x. For ease in-out at x
  // 512, hi ends at 512 and y is 512.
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
// The first control point lies on the time axis, so the value starts slowly.
int32_t lv_anim_path_ease_in(const lv_anim_t* a) {
  return anim_value(a, lv_cubic_bezier(anim_progress(a), 430, 0, 1024, 1024));
}
int32_t lv_anim_path_ease_out(const lv_anim_t* a) {
  return anim_value(a, lv_cubic_bezier(anim_progress(a), 0, 0, 594, 1024));
}
// 430 and 594 add up to 1024, which makes the curve symmetric: half the time gives half the way.
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
  return anim_value(a, lv_cubic_bezier(anim_progress(a), 430, 0, 594, 1024));
}
// Control y values outside 0..1024 can carry the value past start or end. With all four at 0, x
// and y follow the same curve and the result is close to linear.
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a) {
  const lv_anim_bezier3_para_t& p = a->bezier3;
  return anim_value(a, lv_cubic_bezier(anim_progress(a), p.x1, p.y1, p.x2, p.y2));
}
