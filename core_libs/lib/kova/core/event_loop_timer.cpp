/*
 * Keeps a loop's timers and fires them in the owner thread. Start, stop and free do not touch the
 * sorted list: they record a request in the timer, queue it and raise Timer, and the loop applies
 * the queue later. This lets a callback stop or free its own timer, because the record stays valid
 * until the queue is processed. The front of the list gives both the wait time and the next timer
 * to fire.
 */
#include "kova/core/event_loop_timer.h"

#include <cstdlib>

#include "kova/core/check.h"
#include "kova/core/event_loop_i.h"
#include "kova/core/kernel.h"

namespace {

uint32_t remaining_time(const KovaEventLoopTimer* timer, uint32_t now) {
  // An overdue timer counts as 0, so a late timer and one due right now rank as equal.
  uint32_t elapsed = now - timer->start_time;
  return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

bool is_expired(const KovaEventLoopTimer* timer, uint32_t now) { return now - timer->start_time >= timer->interval; }

// Behind every timer with the same remaining time, so equal timers fire in
// the order they were started.
void list_insert(KovaEventLoop* loop, KovaEventLoopTimer* timer) {
  KOVA_CRITICAL_ENTER();
  uint32_t now = kova_get_tick();
  uint32_t remaining = remaining_time(timer, now);
  KovaEventLoopTimer* position = loop->timer_list.back();
  // Walks from the back: with 10, 30 and 50 ticks left in the list, a new 30 passes 50, stops at
  // the old 30 and goes behind it.
  while (position != nullptr && remaining_time(position, now) > remaining) {
    position = decltype(loop->timer_list)::prev(position);
  }
  loop->timer_list.insert_after(position, timer);
  KOVA_CRITICAL_EXIT();
}

void check_timer(const KovaEventLoopTimer* timer) {
  kova_check(timer != nullptr);
  kova_event_loop_check_owner(timer->owner);
}

void queue_request(KovaEventLoopTimer* timer, KovaEventLoopTimerRequest request) {
  KovaEventLoop* loop = timer->owner;
  // The newest request wins: a start followed by a stop before the queue is processed leaves just
  // the stop. After a free, a further request crashes.
  if (timer->request != KovaEventLoopTimerRequestNone) {
    kova_check(timer->request != KovaEventLoopTimerRequestFree);
    loop->timer_queue.remove(timer);
  }
  timer->request = request;
  loop->timer_queue.push_back(timer);
  kova_event_loop_raise(loop, KovaEventLoopFlagTimer);
}

}  // namespace

KovaEventLoopTimer* kova_event_loop_timer_alloc(KovaEventLoop* loop, KovaEventLoopTimerCallback callback,
                                                KovaEventLoopTimerType type, void* context) {
  kova_event_loop_check_owner(loop);
  kova_check(callback != nullptr);
  kova_check(type == KovaEventLoopTimerTypeOnce || type == KovaEventLoopTimerTypePeriodic);
  auto* timer = static_cast<KovaEventLoopTimer*>(malloc(sizeof(KovaEventLoopTimer)));
  timer->owner = loop;
  timer->callback = callback;
  timer->context = context;
  timer->periodic = type == KovaEventLoopTimerTypePeriodic;
  return timer;
}

void kova_event_loop_timer_free(KovaEventLoopTimer* timer) {
  check_timer(timer);
  queue_request(timer, KovaEventLoopTimerRequestFree);
}

void kova_event_loop_timer_start(KovaEventLoopTimer* timer, uint32_t interval) {
  check_timer(timer);
  // Held apart until the request is applied, since changing interval now would alter the remaining
  // time of a timer already in the sorted list.
  timer->next_interval = interval;
  queue_request(timer, KovaEventLoopTimerRequestStart);
}

void kova_event_loop_timer_restart(KovaEventLoopTimer* timer) {
  check_timer(timer);
  timer->next_interval = timer->interval;
  queue_request(timer, KovaEventLoopTimerRequestStart);
}

void kova_event_loop_timer_stop(KovaEventLoopTimer* timer) {
  check_timer(timer);
  queue_request(timer, KovaEventLoopTimerRequestStop);
}

uint32_t kova_event_loop_timer_get_remaining_time(const KovaEventLoopTimer* timer) {
  check_timer(timer);
  return remaining_time(timer, kova_get_tick());
}

uint32_t kova_event_loop_timer_get_interval(const KovaEventLoopTimer* timer) {
  check_timer(timer);
  return timer->interval;
}

void kova_event_loop_process_timer_queue(KovaEventLoop* loop) {
  while (KovaEventLoopTimer* timer = loop->timer_queue.pop_front()) {
    if (timer->active) {
      loop->timer_list.remove(timer);
    }
    switch (timer->request) {
      case KovaEventLoopTimerRequestStart:
        timer->active = true;
        timer->interval = timer->next_interval;
        // Time runs from here, not from the call that asked for the start.
        timer->start_time = kova_get_tick();
        timer->request = KovaEventLoopTimerRequestNone;
        list_insert(loop, timer);
        break;
      case KovaEventLoopTimerRequestStop:
        timer->active = false;
        timer->request = KovaEventLoopTimerRequestNone;
        break;
      case KovaEventLoopTimerRequestFree: free(timer); break;
      default: kova_crash(nullptr);
    }
  }
}

bool kova_event_loop_process_expired_timer(KovaEventLoop* loop) {
  KovaEventLoopTimer* timer = loop->timer_list.front();
  if (timer == nullptr) return false;
  uint32_t now = kova_get_tick();
  if (!is_expired(timer, now)) return false;
  // Stopped, restarted or freed earlier in this pass: the request, applied
  // on the next pass, decides; the old period must not fire.
  if (timer->request != KovaEventLoopTimerRequestNone) return false;

  loop->timer_list.remove(timer);
  if (!timer->periodic) {
    // Cleared together with the unlinking, because the queue removes active timers from the list,
    // and removing an unlinked one would empty it.
    timer->active = false;
  } else {
    if (timer->interval == 0) {
      timer->start_time = now;  // due again on the next pass
    } else {
      // Skips missed periods: with start 100, interval 10 and now 135 it adds 10 * 3, giving 130,
      // so one callback covers them and the next is due at 140.
      timer->start_time += timer->interval * ((now - timer->start_time) / timer->interval);
    }
    list_insert(loop, timer);
  }
  timer->callback(timer->context);
  return true;
}

uint32_t kova_event_loop_get_timer_wait_time(const KovaEventLoop* loop) {
  const KovaEventLoopTimer* timer = loop->timer_list.front();
  if (timer == nullptr) return KovaWaitForever;
  return remaining_time(timer, kova_get_tick());
}
