/*
 * Runs a thread's event loop: it sleeps on one notification word and turns the bits raised there
 * into callbacks. A subscription is one item reachable two ways, from the loop's tree by object
 * and from the object's link by direction. A notifier follows the link, puts the item on the
 * waiting list and raises Event; the run then pops it and calls back. The waiting list, link slots
 * and custom bits are shared with other threads and interrupts and change inside critical
 * sections, while the tree, pending queue and tick belong to the owner thread.
 */
#include "kova/core/event_loop.h"

#include "kernel/kernel.h"
#include "kova/core/check.h"
#include "kova/core/event_loop_i.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/thread.h"

#define TAG "KovaEventLoop"

namespace {

constexpr size_t kNotifyIndex = 2;
constexpr uint32_t kAllFlags = KovaEventLoopFlagEvent | KovaEventLoopFlagStop | KovaEventLoopFlagTimer |
                               KovaEventLoopFlagPending | KovaEventLoopFlagCustom;

// Strips the mode flags: In with Edge and Once is 1 + 4 + 8 = 13, and 13 & 3 gives 1, In again.
uint32_t direction_of(KovaEventLoopEvent event) { return static_cast<uint32_t>(event) & KovaEventLoopEventMask; }

// Inside a critical section.
void item_notify(KovaEventLoopItem* item) {
  KovaEventLoop* loop = item->owner;
  // An item is linked at most once, so notifications that arrive while it waits merge into one
  // callback, in edge mode too. Linking it twice would corrupt the list.
  if (!loop->waiting_list.contains(item)) {
    loop->waiting_list.push_back(item);
  }
  kova_event_loop_raise(loop, KovaEventLoopFlagEvent);
}

// The slot lies inside the object, so the object must still exist whenever an item is attached or
// detached. Each direction has room for one item, whichever loop owns it.
KovaEventLoopItem** link_slot(KovaEventLoopItem* item) {
  KovaEventLoopLink* link = item->contract->get_link(item->object);
  return direction_of(item->event) == KovaEventLoopEventIn ? &link->item_in : &link->item_out;
}

// Ends a subscription; returns true when the caller must free the item now
// (false while the item's own callback runs: it is freed afterwards).
bool item_detach(KovaEventLoop* loop, KovaEventLoopItem* item) {
  KOVA_CRITICAL_ENTER();
  KovaEventLoopItem** slot = link_slot(item);
  kova_check(*slot == item);
  *slot = nullptr;
  if (loop->waiting_list.contains(item)) {
    loop->waiting_list.remove(item);
  }
  // process_waiting still reads the running item after its callback, so that item is left for it
  // to free; the null owner tells it to.
  bool free_now = item != loop->current_item;
  item->owner = nullptr;
  KOVA_CRITICAL_EXIT();
  return free_now;
}

void object_unsubscribe(KovaEventLoop* loop, void* object) {
  auto found = loop->tree.find(object);
  kova_check(found != loop->tree.end());
  KovaEventLoopItem* item = found->second;
  kova_check(item->owner == loop);
  loop->tree.erase(found);
  if (item_detach(loop, item)) {
    free(item);
  }
}

void object_subscribe(KovaEventLoop* loop, void* object, const KovaEventLoopContract* contract,
                      KovaEventLoopEvent event, KovaEventLoopEventCallback callback, void* context) {
  kova_event_loop_check_owner(loop);
  kova_check(object != nullptr && callback != nullptr);
  uint32_t direction = direction_of(event);
  kova_check(direction == KovaEventLoopEventIn || direction == KovaEventLoopEventOut);
  // One subscription per object in a loop, whatever its direction, since the tree is keyed by the
  // object alone.
  kova_check(loop->tree.find(object) == loop->tree.end());

  auto* item = static_cast<KovaEventLoopItem*>(malloc(sizeof(KovaEventLoopItem)));
  item->owner = loop;
  item->event = event;
  item->object = object;
  item->contract = contract;
  item->callback = callback;
  item->callback_context = context;
  loop->tree.emplace(object, item);

  // The item is complete before the slot makes it visible to notifiers. Attaching and asking the
  // level share one critical section, so a change cannot slip in between and leave a ready object
  // without a wake.
  KOVA_CRITICAL_ENTER();
  KovaEventLoopItem** slot = link_slot(item);
  kova_check(*slot == nullptr);
  *slot = item;
  // A level-mode object that is ready already is handled on the next wake.
  if ((event & KovaEventLoopEventFlagEdge) == 0 &&
      contract->get_level(object, static_cast<KovaEventLoopEvent>(direction))) {
    item_notify(item);
  }
  KOVA_CRITICAL_EXIT();
}

bool item_level(const KovaEventLoopItem* item) {
  return item->contract->get_level(item->object, static_cast<KovaEventLoopEvent>(direction_of(item->event)));
}

// Runs before the callback, because the callback may free the object whose link is cleared here,
// or subscribe to the object again, which needs a free tree entry and slot.
void item_end_once(KovaEventLoop* loop, KovaEventLoopItem* item) {
  loop->tree.erase(item->object);
  item_detach(loop, item);  // current_item: freed after its callback
}

// One waiting item per pass.
void process_waiting(KovaEventLoop* loop) {
  KovaEventLoopItem* item;
  {
    // The braces confine the variable that KOVA_CRITICAL_ENTER declares; the section at the end of
    // this function declares it again.
    KOVA_CRITICAL_ENTER();
    item = loop->waiting_list.pop_front();
    KOVA_CRITICAL_EXIT();
  }
  if (item == nullptr) return;

  bool once = (item->event & KovaEventLoopEventFlagOnce) != 0;
  loop->current_item = item;
  KovaEventLoopProcessStatus status = KovaEventLoopProcessStatusComplete;
  if ((item->event & KovaEventLoopEventFlagEdge) != 0) {
    if (once) item_end_once(loop, item);
    item->callback(item->object, item->callback_context);
  } else if (item_level(item)) {
    // A once subscription ends only when its callback is really called:
    // a notification whose level is gone by now must not use it up.
    if (once) item_end_once(loop, item);
    item->callback(item->object, item->callback_context);
    // An item that lost its owner may have had its object freed by the
    // callback, so the level is asked only while it is still subscribed.
    if (item->owner != nullptr && item_level(item)) {
      status = KovaEventLoopProcessStatusIncomplete;
    }
  }
  loop->current_item = nullptr;
  if (item->owner == nullptr) {
    status = KovaEventLoopProcessStatusFreeLater;
  }

  if (status == KovaEventLoopProcessStatusIncomplete) {
    KOVA_CRITICAL_ENTER();
    item_notify(item);  // to the back of the waiting list
    KOVA_CRITICAL_EXIT();
  } else if (status == KovaEventLoopProcessStatusFreeLater) {
    free(item);
  }

  KOVA_CRITICAL_ENTER();
  // The wake cleared the Event bit though one item was served, so the rest need a new bit or the
  // loop would sleep on them.
  if (!loop->waiting_list.empty()) {
    kova_event_loop_raise(loop, KovaEventLoopFlagEvent);
  }
  KOVA_CRITICAL_EXIT();
}

// Each call leaves the queue before it runs, so a callback may pend another; that one runs in this
// same drain.
void process_pending(KovaEventLoop* loop) {
  while (!loop->pending_queue.empty()) {
    KovaEventLoopPendingCall call = loop->pending_queue.front();
    loop->pending_queue.pop_front();
    call.callback(call.context);
  }
}

void process_custom(KovaEventLoop* loop) {
  if (loop->custom.callback == nullptr) return;  // the bits stay for a later callback
  KOVA_CRITICAL_ENTER();
  // Reading and clearing in one section loses no bits set meanwhile. Bits merge until then: 1
  // followed by 4 arrives as one call with 5.
  uint32_t events = loop->custom.events;
  loop->custom.events = 0;
  KOVA_CRITICAL_EXIT();
  // A Custom bit raised again for bits an earlier pass took brings nothing.
  if (events != 0) loop->custom.callback(events, loop->custom.context);
}

uint32_t tick_wait_time(const KovaEventLoop* loop) {
  if (loop->tick.callback == nullptr) return KovaWaitForever;
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ticks, so an interval of 100 leaves 68.
  uint32_t elapsed = kova_get_tick() - loop->tick.prev_time;
  return elapsed < loop->tick.interval ? loop->tick.interval - elapsed : 0;
}

void process_tick(KovaEventLoop* loop) {
  if (loop->tick.callback == nullptr) return;
  // With prev_time 100, interval 10 and now 135, three passes call back and move prev_time to 110,
  // 120 and 130; the wait time is 0 until then.
  if (kova_get_tick() - loop->tick.prev_time < loop->tick.interval) return;
  // By exactly one interval, so a loop that fell behind catches up.
  loop->tick.prev_time += loop->tick.interval;
  loop->tick.callback(loop->tick.callback_context);
}

bool signal_stopper(uint32_t signal, void*, void* context) {
  if (signal == KovaSignalExit) {
    kova_event_loop_stop(static_cast<KovaEventLoop*>(context));
    return true;
  }
  return false;
}

// Work that survived a stop would otherwise wait for an unrelated wake:
// the bits of the wake that carried Stop were taken with it.
void raise_leftover_work(KovaEventLoop* loop) {
  uint32_t flags = 0;
  if (!loop->timer_queue.empty()) flags |= KovaEventLoopFlagTimer;
  if (!loop->pending_queue.empty()) flags |= KovaEventLoopFlagPending;
  KOVA_CRITICAL_ENTER();
  if (!loop->waiting_list.empty()) flags |= KovaEventLoopFlagEvent;
  // Custom bits without a callback are left out, as setting the callback raises the flag itself.
  if (loop->custom.events != 0 && loop->custom.callback != nullptr) flags |= KovaEventLoopFlagCustom;
  KOVA_CRITICAL_EXIT();
  if (flags != 0) kova_event_loop_raise(loop, flags);
}

}  // namespace

// Bits are ORed into the owner's word, so raising one that is already set adds nothing and several
// notifiers can share a wake.
void kova_event_loop_raise(KovaEventLoop* loop, uint32_t flags) {
  auto* task = static_cast<KernelTask*>(loop->thread_id);
  if (kernel_in_interrupt()) {
    bool woken = false;
    kernel_task_notify_from_isr(task, kNotifyIndex, flags, KernelNotifySetBits, nullptr, &woken);
    kernel_yield_from_isr(woken);
  } else {
    kernel_task_notify(task, kNotifyIndex, flags, KernelNotifySetBits, nullptr);
  }
}

void kova_event_loop_check_owner(const KovaEventLoop* loop) {
  kova_check(loop != nullptr);
  kova_check(!kernel_in_interrupt() && loop->thread_id == kova_thread_get_current_id());
}

KovaEventLoop* kova_event_loop_alloc(void) {
  kova_check(!kova_kernel_is_irq_or_masked());
  KernelTask* self = kernel_task_current();
  kova_check(self != nullptr);
  auto* loop = new (malloc(sizeof(KovaEventLoop))) KovaEventLoop{};
  loop->thread_id = self;
  // Bits left from an earlier loop of this thread would otherwise reach the new one, a stale Stop
  // among them.
  kernel_task_notify_state_clear(self, kNotifyIndex);
  kernel_task_notify_value_clear(self, kNotifyIndex, 0xFFFFFFFFu);
  return loop;
}

void kova_event_loop_free(KovaEventLoop* loop) {
  kova_event_loop_check_owner(loop);
  kova_check(loop->state == KovaEventLoopStateStopped);
  // Applies queued stops and frees first, so that a timer released just before does not still
  // count as listed below.
  kova_event_loop_process_timer_queue(loop);
  kova_check(loop->timer_list.empty());
  kova_check(loop->waiting_list.empty());
  // Subscribed objects point at their items: they must be released first.
  kova_check(loop->tree.empty());

  uint32_t flags = 0;
  if (kernel_task_notify_wait(kNotifyIndex, 0, kAllFlags, &flags, 0) && (flags & kAllFlags) != 0) {
    KOVA_LOG_D(TAG, "Some events were not processed: 0x%lx", static_cast<unsigned long>(flags & kAllFlags));
  }
  loop->~KovaEventLoop();
  free(loop);
}

void kova_event_loop_run(KovaEventLoop* loop) {
  kova_event_loop_check_owner(loop);
  kova_check(loop->state == KovaEventLoopStateStopped);
  KovaThread* thread = kova_thread_get_current();
  kova_check(thread != nullptr);
  // A callback the thread already has is kept; KovaSignalExit then does not stop the loop unless
  // that callback does so.
  if (kova_thread_get_signal_callback(thread) == nullptr) {
    kova_thread_set_signal_callback(thread, signal_stopper, loop);
  }
  if (loop->tick.callback != nullptr) {
    // Time spent stopped does not count, or the tick would fire a burst to catch up.
    loop->tick.prev_time = kova_get_tick();
  }
  loop->state = KovaEventLoopStateRunning;
  raise_leftover_work(loop);

  for (;;) {
    uint32_t timeout = kova_event_loop_get_timer_wait_time(loop);
    uint32_t tick_timeout = tick_wait_time(loop);
    if (tick_timeout < timeout) timeout = tick_timeout;

    uint32_t flags = 0;
    // The wake takes every loop bit at once, so work whose bit came along with Stop is picked up
    // by raise_leftover_work at the next run. A Stop raised before the run ends it at this first
    // wait.
    if (kernel_task_notify_wait(kNotifyIndex, 0, kAllFlags, &flags, timeout)) {
      if (flags & KovaEventLoopFlagStop) {
        loop->state = KovaEventLoopStateStopped;
        if (kova_thread_get_signal_callback(thread) == signal_stopper && thread->signal_context == loop) {
          kova_thread_set_signal_callback(thread, nullptr, nullptr);
        }
        return;
      }
      if (flags & KovaEventLoopFlagEvent) process_waiting(loop);
      if (flags & KovaEventLoopFlagTimer) kova_event_loop_process_timer_queue(loop);
      if (flags & KovaEventLoopFlagPending) process_pending(loop);
      if (flags & KovaEventLoopFlagCustom) process_custom(loop);
    }
    if (!kova_event_loop_process_expired_timer(loop)) {
      process_tick(loop);
    }
  }
}

void kova_event_loop_stop(KovaEventLoop* loop) {
  kova_check(loop != nullptr);
  kova_event_loop_raise(loop, KovaEventLoopFlagStop);
}

void kova_event_loop_subscribe_message_queue(KovaEventLoop* loop, KovaMessageQueue* queue, KovaEventLoopEvent event,
                                             KovaEventLoopEventCallback callback, void* context) {
  object_subscribe(loop, queue, &kova_message_queue_event_loop_contract, event, callback, context);
}

void kova_event_loop_subscribe_semaphore(KovaEventLoop* loop, KovaSemaphore* semaphore, KovaEventLoopEvent event,
                                         KovaEventLoopEventCallback callback, void* context) {
  object_subscribe(loop, semaphore, &kova_semaphore_event_loop_contract, event, callback, context);
}

void kova_event_loop_subscribe_event_flag(KovaEventLoop* loop, KovaEventFlag* flag, KovaEventLoopEvent event,
                                          KovaEventLoopEventCallback callback, void* context) {
  object_subscribe(loop, flag, &kova_event_flag_event_loop_contract, event, callback, context);
}

void kova_event_loop_subscribe_stream_buffer(KovaEventLoop* loop, KovaStreamBuffer* buffer, KovaEventLoopEvent event,
                                             KovaEventLoopEventCallback callback, void* context) {
  object_subscribe(loop, buffer, &kova_stream_buffer_event_loop_contract, event, callback, context);
}

void kova_event_loop_unsubscribe(KovaEventLoop* loop, void* object) {
  kova_event_loop_check_owner(loop);
  object_unsubscribe(loop, object);
}

bool kova_event_loop_is_subscribed(KovaEventLoop* loop, void* object) {
  kova_event_loop_check_owner(loop);
  return loop->tree.find(object) != loop->tree.end();
}

void kova_event_loop_maybe_unsubscribe(KovaEventLoop* loop, void* object) {
  if (kova_event_loop_is_subscribed(loop, object)) {
    object_unsubscribe(loop, object);
  }
}

void kova_event_loop_pend_callback(KovaEventLoop* loop, KovaEventLoopPendingCallback callback, void* context) {
  kova_event_loop_check_owner(loop);
  kova_check(callback != nullptr);
  loop->pending_queue.push_back(KovaEventLoopPendingCall{callback, context});
  kova_event_loop_raise(loop, KovaEventLoopFlagPending);
}

void kova_event_loop_set_custom_event_callback(KovaEventLoop* loop, KovaEventLoopCustomCallback callback,
                                               void* context) {
  kova_event_loop_check_owner(loop);
  kova_check(callback != nullptr);
  loop->custom.callback = callback;
  loop->custom.context = context;
  KOVA_CRITICAL_ENTER();
  // Bits that came before a callback existed used up their wake in process_custom, so they need a
  // fresh one.
  bool waiting = loop->custom.events != 0;
  KOVA_CRITICAL_EXIT();
  if (waiting) kova_event_loop_raise(loop, KovaEventLoopFlagCustom);
}

void kova_event_loop_set_custom_event(KovaEventLoop* loop, uint32_t events) {
  kova_check(loop != nullptr);
  KOVA_CRITICAL_ENTER();
  loop->custom.events |= events;
  KOVA_CRITICAL_EXIT();
  kova_event_loop_raise(loop, KovaEventLoopFlagCustom);
}

void kova_event_loop_tick_set(KovaEventLoop* loop, uint32_t interval, KovaEventLoopTickCallback callback,
                              void* context) {
  kova_event_loop_check_owner(loop);
  // Interval 0 would make the wait time 0 on each pass, and the loop would not sleep.
  kova_check(callback == nullptr || interval != 0);
  loop->tick.interval = interval;
  loop->tick.callback = callback;
  loop->tick.callback_context = context;
  loop->tick.prev_time = kova_get_tick();
}

// Takes the place of the weak definition when both are linked. A direction with flags added, such
// as In with Edge, crashes.
void kova_event_loop_link_notify(KovaEventLoopLink* link, KovaEventLoopEvent event) {
  kova_check(link != nullptr);
  if (event != KovaEventLoopEventIn && event != KovaEventLoopEventOut) {
    kova_crash(nullptr);
  }
  KOVA_CRITICAL_ENTER();
  KovaEventLoopItem* item = event == KovaEventLoopEventIn ? link->item_in : link->item_out;
  if (item != nullptr) {
    item_notify(item);
  }
  KOVA_CRITICAL_EXIT();
}
