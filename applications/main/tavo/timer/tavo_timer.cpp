// The engine thread: its loop, the one-second count, the phase rules and the
// request handlers. Everything here runs in the engine thread except
// tavo_timer_alloc and tavo_timer_free.
#include <algorithm>
#include <cstdlib>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "tavo_timer_i.h"

#define TAG "TavoTimer"

namespace {

constexpr uint32_t kTimerPeriodMs = 1000;
// Signed 64 bits to match the add-time arithmetic, which can reach zero or below before it is
// clamped.
constexpr int64_t kAddTimeMinS = 300;
constexpr int64_t kAddTimeMaxS = 86400;
constexpr uint32_t kInfiniteToSimpleS = 300;

}  // namespace

// Also supplies the replacement values for the settings repair, so each number must lie in its
// settings range; 20, 20, 5 and 3 do.
const TavoTimerConfig tavo_timer_config_default = {
    .mode = TavoTimerModeInterval,
    .time_mn = 20,
    .work_time_mn = 20,
    .rest_time_mn = 5,
    .cycle_count = 3,
    .enable_intervals = true,
    .enable_autostart = false,
    .enable_demo_mode = false,
};

// Display names, indexed by enum value. They differ from the words in the settings file, where the
// first mode is "infinite".
const char* const tavo_timer_mode_names[TavoTimerModeMax] = {"Off", "Simple", "Interval"};
const char* const tavo_timer_state_names[TavoTimerStateMax] = {"Idle", "Work", "Rest"};

const char* const* tavo_timer_get_mode_names(void) { return tavo_timer_mode_names; }

const char* tavo_timer_get_mode_name(TavoTimerMode mode) {
  kova_assert(mode < TavoTimerModeMax);
  return tavo_timer_mode_names[mode];
}

const char* tavo_timer_get_state_name(TavoTimerState state) {
  kova_assert(state < TavoTimerStateMax);
  return tavo_timer_state_names[state];
}

// ---- Notifications ---------------------------------------------------------

static void tavo_timer_notify(TavoTimer* timer, const TavoTimerEvent& event) {
  // Called directly in the engine thread, in the middle of a transition or request, so a slow
  // callback holds up counting. The event lives on the notifier's stack and is gone after the
  // call.
  if (timer->callback != nullptr) {
    timer->callback(&event, timer->callback_context);
  }
}

static void tavo_timer_notify_tick(TavoTimer* timer) {
  TavoTimerEvent event{};
  event.type = TavoTimerEventTypeTick;
  event.time = timer->time;
  tavo_timer_notify(timer, event);
}

static void tavo_timer_notify_mode_changed(TavoTimer* timer) {
  KOVA_LOG_D(TAG, "Mode changed: %s", tavo_timer_get_mode_name(timer->mode));
  TavoTimerEvent event{};
  event.type = TavoTimerEventTypeModeChanged;
  event.mode = timer->mode;
  tavo_timer_notify(timer, event);
}

static void tavo_timer_notify_state_changed(TavoTimer* timer) {
  KOVA_LOG_D(TAG, "State changed: %s", tavo_timer_get_state_name(timer->state));
  TavoTimerEvent event{};
  event.type = TavoTimerEventTypeStateChanged;
  event.state = timer->state;
  tavo_timer_notify(timer, event);
}

static void tavo_timer_notify_interval_ended(TavoTimer* timer) {
  // The state has already moved on: when Work ends and Rest is due, this prints Rest.
  KOVA_LOG_D(TAG, "Interval ended: %s", tavo_timer_get_state_name(timer->state));
  TavoTimerEvent event{};
  event.type = TavoTimerEventTypeIntervalEnded;
  event.is_force_ended = timer->next_state_forced;
  tavo_timer_notify(timer, event);
}

// ---- Counting --------------------------------------------------------------

// An Infinite session counts nothing, so it runs without its timer.
static void tavo_timer_start_timer(TavoTimer* timer) {
  // timer_running is set in every mode, so Toggle and Skip work on an Infinite session too. For
  // the others a resume waits a full second before its first step; the part of a second before the
  // pause is not kept.
  if (timer->mode != TavoTimerModeInfinite) {
    // A (re)start: the one-second period begins anew now.
    kova_event_loop_timer_start(timer->timer, kova_ms_to_ticks(kTimerPeriodMs));
  }
  timer->timer_running = true;
  timer->paused = false;
}

// Clears paused as well, so a caller that wants a pause has to set the flag afterwards.
static void tavo_timer_stop_timer(TavoTimer* timer) {
  kova_event_loop_timer_stop(timer->timer);
  timer->timer_running = false;
  timer->paused = false;
}

// Each demo step is smaller than what remains, so the count lands on 0.
static uint32_t tavo_timer_calc_delta(const TavoTimer* timer) {
  // In demo mode 300 s runs 240, 180, 120, 60, 30, 15, 10, 5, then down by ones: 13 ticks to reach
  // 0.
  if (!timer->config.enable_demo_mode) return 1;
  const uint32_t remain = timer->time.remain_s;
  if (remain > 60) return 60;
  if (remain > 30) return 30;
  if (remain > 15) return 15;
  if (remain > 5) return 5;
  return 1;
}

// A cycle counts when its Work phase ends; Rest leaves the count alone. Leaving Idle gives 0,
// which resets the count for a new session.
static uint32_t tavo_timer_calc_cycles_done(const TavoTimer* timer, TavoTimerState leaving) {
  if (leaving == TavoTimerStateIdle || timer->mode != TavoTimerModeInterval) return 0;
  if (leaving == TavoTimerStateWork) return timer->cycles_done + 1;
  return timer->cycles_done;
}

// Expects cycles_done to include the Work phase being left. With cycle_count 3 the count after
// each Work is 1, 2, 3, giving Work, Rest, Work, Rest, Work, Idle: no Rest follows the last Work.
// Outside Interval mode Work leads straight to Idle.
static TavoTimerState tavo_timer_calc_state(const TavoTimer* timer, TavoTimerState leaving) {
  switch (leaving) {
    case TavoTimerStateIdle:
    case TavoTimerStateRest: return TavoTimerStateWork;
    case TavoTimerStateWork:
      return timer->mode == TavoTimerModeInterval && timer->cycles_done < timer->config.cycle_count
                 ? TavoTimerStateRest
                 : TavoTimerStateIdle;
    default: kova_crash(nullptr);
  }
}

// 20 minutes give 1200 s. In 32 bits, 71582789 minutes would wrap to 44 s, hence the wider
// product. Idle has no length, so asking for it crashes.
static uint32_t tavo_timer_calc_remaining_time(const TavoTimer* timer, TavoTimerState state) {
  uint32_t minutes = 0;
  switch (state) {
    case TavoTimerStateWork:
      minutes = timer->mode == TavoTimerModeInterval ? timer->config.work_time_mn : timer->config.time_mn;
      break;
    case TavoTimerStateRest: minutes = timer->config.rest_time_mn; break;
    default: kova_crash(nullptr);
  }
  // The settings file takes phase lengths unchecked; saturate rather than
  // let a huge one wrap into a short phase.
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{minutes} * 60, UINT32_MAX));
}

// Moves to the next phase, from Idle, from a finished count or from a skip. A phase that starts at
// once sends StateChanged and Tick; otherwise the count stops and IntervalEnded is sent, with
// state and time already set for the phase that waits.
static void tavo_timer_next_state(TavoTimer* timer, bool force) {
  const TavoTimerState leaving = timer->state;
  KOVA_LOG_I(TAG, "Current state: %s", tavo_timer_get_state_name(leaving));
  // Must come before tavo_timer_calc_state, which compares the new count with cycle_count; the
  // other order would add a Rest after the last Work.
  timer->cycles_done = tavo_timer_calc_cycles_done(timer, leaving);
  timer->state = tavo_timer_calc_state(timer, leaving);
  timer->next_state_forced = force;

  if (timer->state != TavoTimerStateIdle) {
    timer->time.elapsed_s = 0;
    timer->time.remain_s = tavo_timer_calc_remaining_time(timer, timer->state);
    // Start and Skip pass force, so they run the next phase even with autostart off; only a count
    // that ran out depends on the setting.
    if (timer->config.enable_autostart || force) {
      tavo_timer_start_timer(timer);
      tavo_timer_notify_state_changed(timer);
      tavo_timer_notify_tick(timer);
      return;
    }
  }
  // Session over, or the next phase waits for Start (its StateChanged comes
  // with that Start).
  tavo_timer_stop_timer(timer);
  tavo_timer_notify_interval_ended(timer);
}

// The Tick that reports 0 comes one period before the phase change.
static void tavo_timer_callback(void* context) {
  kova_assert(context != nullptr);
  auto* timer = static_cast<TavoTimer*>(context);
  // Must be tested before subtracting, since 0 minus a step would wrap. A 1200 s phase takes 1200
  // ticks, and the 1201st call changes the phase.
  if (timer->time.remain_s == 0) {
    tavo_timer_next_state(timer, false);
    return;
  }
  const uint32_t delta = tavo_timer_calc_delta(timer);
  timer->time.remain_s -= delta;
  timer->time.elapsed_s += delta;
  tavo_timer_notify_tick(timer);
}

// ---- Request handlers ------------------------------------------------------

static void tavo_timer_start_message_handler(TavoTimer* timer, TavoTimerMessageData*) {
  KOVA_LOG_I(TAG, "Starting");
  // Taken from the configuration again at each Start, because adding time to an Infinite session
  // changes timer->mode but not config.mode.
  timer->mode = timer->config.mode;
  tavo_timer_notify_mode_changed(timer);
  // A phase that is paused or waits at its boundary goes on with its remaining time; only Idle
  // begins a new session.
  if (timer->state != TavoTimerStateIdle) {
    tavo_timer_start_timer(timer);
    tavo_timer_notify_state_changed(timer);
    tavo_timer_notify_tick(timer);
    KOVA_LOG_I(TAG, "Resumed");
  } else {
    tavo_timer_next_state(timer, true);
    KOVA_LOG_I(TAG, "Started");
  }
}

static void tavo_timer_stop_message_handler(TavoTimer* timer, TavoTimerMessageData*) {
  // No event is sent for a stop. With the state at Idle, the next Start begins a new session and
  // resets the cycle count.
  tavo_timer_stop_timer(timer);
  timer->state = TavoTimerStateIdle;
  KOVA_LOG_I(TAG, "Stopped");
}

static void tavo_timer_get_config_message_handler(TavoTimer* timer, TavoTimerMessageData* data) {
  *data->config = timer->config;
}

static void tavo_timer_set_config_message_handler(TavoTimer* timer, TavoTimerMessageData* data) {
  // The running count is not touched. Autostart and demo mode are read afresh as counting goes on,
  // phase lengths when the next phase begins, and the mode at the next Start.
  timer->config = *data->config_c;
}

static void tavo_timer_get_state_message_handler(TavoTimer* timer, TavoTimerMessageData* data) {
  *data->state = timer->state;
}

static void tavo_timer_get_time_message_handler(TavoTimer* timer, TavoTimerMessageData* data) {
  *data->time = timer->time;
}

static void tavo_timer_get_cycles_message_handler(TavoTimer* timer, TavoTimerMessageData* data) {
  // After a session ends or is stopped the count stays readable until the next one starts.
  data->cycles->done_count = timer->cycles_done;
  data->cycles->total_count = timer->config.cycle_count;
}

static void tavo_timer_set_callback_message_handler(TavoTimer* timer, TavoTimerMessageData* data) {
  // Set in the engine thread, the same one that reads the pair in tavo_timer_notify, so no lock is
  // needed.
  timer->callback = data->callback_info->callback;
  timer->callback_context = data->callback_info->context;
}

static void tavo_timer_infinite_to_simple(TavoTimer* timer) {
  // The mode has to change before the timer starts, since tavo_timer_start_timer does not start
  // the count in Infinite mode. The session always gets 300 s, however many minutes were asked
  // for.
  timer->mode = TavoTimerModeSimple;
  timer->time.remain_s = kInfiniteToSimpleS;
  timer->time.elapsed_s = 0;
  tavo_timer_start_timer(timer);
  tavo_timer_notify_mode_changed(timer);
  tavo_timer_notify_state_changed(timer);
  tavo_timer_notify_tick(timer);
}

// Moves the remaining time to the next multiple of the step in its direction
// (a full step from a multiple), within 5 minutes and 24 hours.
static void tavo_timer_add_time_message_handler(TavoTimer* timer, TavoTimerMessageData* data) {
  const int32_t time_mn = data->add_time_mn;
  // Paused and waiting phases ignore added time.
  if (!timer->timer_running) return;
  if (timer->mode == TavoTimerModeInfinite) {
    if (time_mn > 0) tavo_timer_infinite_to_simple(timer);
    return;
  }
  // A zero step has no multiple to move to. 64 bits: minutes x 60 and large
  // phase lengths must not overflow.
  if (time_mn == 0) return;
  const int64_t step = int64_t{time_mn} * 60;
  const int64_t remain = timer->time.remain_s;
  // Below 5 minutes a decrease does nothing; without this the clamp would raise 200 s to 300 s.
  if (step < 0 && remain < kAddTimeMinS) return;

  // With 610 s left, r is 10: a step of +300 gives 610 + 290 = 900, and -300 gives 610 - 10 = 600.
  // From exactly 600 they give 900 and 300.
  const int64_t r = remain % step;  // sign of remain: 0 <= r < |step|
  int64_t next = 0;
  if (r == 0) {
    next = remain + step;
  } else if (step > 0) {
    next = remain + (step - r);
  } else {
    next = remain - r;
  }
  next = std::clamp(next, kAddTimeMinS, kAddTimeMaxS);

  // elapsed_s is left alone, so elapsed plus remaining no longer adds up to the configured length.
  timer->time.remain_s = static_cast<uint32_t>(next);
  tavo_timer_start_timer(timer);
  tavo_timer_notify_tick(timer);
  KOVA_LOG_I(TAG, "Interval override");
}

// Only a counting or paused phase toggles: a phase that waits at its
// boundary (or a session that is over) starts with Start, not here.
static void tavo_timer_toggle_message_handler(TavoTimer* timer, TavoTimerMessageData*) {
  if (timer->timer_running) {
    tavo_timer_stop_timer(timer);
    // Set after the stop, which clears it; without the flag a second Toggle would not resume.
    timer->paused = true;
    KOVA_LOG_I(TAG, "Paused");
  } else if (timer->paused) {
    tavo_timer_start_timer(timer);
    KOVA_LOG_I(TAG, "Resumed");
  }
}

static void tavo_timer_skip_message_handler(TavoTimer* timer, TavoTimerMessageData*) {
  // A paused phase cannot be skipped. Skipping the last Work ends the session, and IntervalEnded
  // then carries is_force_ended.
  if (timer->timer_running) {
    tavo_timer_next_state(timer, true);
  }
}

// clang-format off
const TavoTimerMessageHandler tavo_timer_message_handlers[TavoTimerMessageTypeMax] = {
    tavo_timer_start_message_handler,        // Start
    tavo_timer_stop_message_handler,         // Stop
    tavo_timer_get_config_message_handler,   // GetConfig
    tavo_timer_set_config_message_handler,   // SetConfig
    tavo_timer_get_state_message_handler,    // GetState
    tavo_timer_get_time_message_handler,     // GetTime
    tavo_timer_get_cycles_message_handler,   // GetCycles
    tavo_timer_set_callback_message_handler, // SetCallback
    tavo_timer_add_time_message_handler,     // AddTime
    tavo_timer_toggle_message_handler,       // Toggle
    tavo_timer_skip_message_handler,         // Skip
};
// clang-format on

// ---- The engine thread -----------------------------------------------------

static void tavo_timer_message_queue_callback(void* object, void* context) {
  kova_assert(context != nullptr);
  auto* timer = static_cast<TavoTimer*>(context);
  kova_assert(object == timer->message_queue);
  TavoTimerMessage message;
  // Takes requests without waiting until the queue is empty, then returns to the loop so the count
  // can go on.
  while (kova_message_queue_get(timer->message_queue, &message, 0) == KovaStatusOk) {
    kova_assert(message.type < TavoTimerMessageTypeMax);
    // The type is the index, so the handler table must keep the order of the message types.
    tavo_timer_message_handlers[message.type](timer, &message.data);
    // Released only after the handler, which reads and writes through the pointers in the message
    // data.
    api_lock_unlock(message.lock);
  }
}

int32_t tavo_timer_thread(void* context) {
  kova_assert(context != nullptr);
  auto* timer = static_cast<TavoTimer*>(context);

  // The loop, its timer and the default configuration are made before the queue is published, so
  // whoever sees the queue through the acquire load sees them as well.
  timer->event_loop = kova_event_loop_alloc();
  timer->timer =
      kova_event_loop_timer_alloc(timer->event_loop, tavo_timer_callback, KovaEventLoopTimerTypePeriodic, timer);
  KovaMessageQueue* queue = kova_message_queue_alloc(1, sizeof(TavoTimerMessage));
  timer->config = tavo_timer_config_default;
  // Publishing the queue is what lets tavo_timer_alloc return.
  __atomic_store_n(&timer->message_queue, queue, __ATOMIC_RELEASE);

  kova_event_loop_subscribe_message_queue(timer->event_loop, queue, KovaEventLoopEventIn,
                                          tavo_timer_message_queue_callback, timer);
  kova_event_loop_run(timer->event_loop);

  // Teardown runs in this thread after the loop has stopped: the subscription goes before the
  // queue, and the timer before the loop that owns it.
  kova_event_loop_unsubscribe(timer->event_loop, queue);
  // A pending Free is applied by the loop's free.
  kova_event_loop_timer_free(timer->timer);
  kova_event_loop_free(timer->event_loop);
  kova_message_queue_free(queue);
  return 0;
}

TavoTimer* tavo_timer_alloc(void) {
  auto* timer = static_cast<TavoTimer*>(malloc(sizeof(TavoTimer)));
  timer->thread = kova_thread_alloc_ex("TavoTimer", 1024, tavo_timer_thread, timer);
  kova_thread_start(timer->thread);
  // A call made straight after alloc needs the queue the thread creates.
  while (__atomic_load_n(&timer->message_queue, __ATOMIC_ACQUIRE) == nullptr) {
    kova_delay_tick(1);
  }
  return timer;
}

void tavo_timer_free(TavoTimer* timer) {
  kova_assert(timer != nullptr);
  kova_event_loop_stop(timer->event_loop);
  // The thread still uses the record while it tears down, so the record may be freed only after
  // the join.
  kova_thread_join(timer->thread);
  kova_thread_free(timer->thread);
  free(timer);
}
