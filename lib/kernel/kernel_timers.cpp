// Software timers and pended calls: one timer task takes commands from its
// queue in order of arrival and runs due timers' callbacks one after another.
// Only the timer task touches the list of active timers.
#include "kernel_internal.h"

using namespace kernel_detail;

namespace {

enum CommandType : uint8_t { kStart, kStop, kChangePeriod, kDelete, kPend };

// The meaning of value depends on type: the new period for kChangePeriod, the function's second
// argument for kPend, and unused otherwise.
struct Command {
  CommandType type;
  KernelTimer* timer;
  // Taken by the sender, so time spent in the queue does not delay the timer: a start issued at
  // tick 100 with period 50 and processed at 120 still expires at 150.
  uint64_t issued_tick;
  uint32_t value;
  KernelPendedFunction function;
  void* p1;
};

constexpr uint32_t kQueueLength = 16;
KernelQueue g_queue;
alignas(8) uint8_t g_storage[kQueueLength * sizeof(Command)];
KernelTimer* g_active = nullptr;  // by expiry; equal expiries in order of start

uint64_t tick64() {
  Lock lock(kernel().m);
  return now_tick();
}

void check_timer(const KernelTimer* t) { KCHECK(t != nullptr && t->magic == kMagicTimer); }

// Walks the links rather than the nodes, so the head needs no special case. A timer that is not in
// the list leaves it unchanged, so stopping an idle timer is harmless.
void unlink(KernelTimer* timer) {
  for (KernelTimer** p = &g_active; *p != nullptr; p = &(*p)->next) {
    if (*p == timer) {
      *p = timer->next;
      break;
    }
  }
  timer->next = nullptr;
}

void insert(KernelTimer* timer) {
  KernelTimer** p = &g_active;
  while (*p != nullptr && (*p)->expiry <= timer->expiry) {
    p = &(*p)->next;
  }
  timer->next = *p;
  *p = timer;
}

void arm(KernelTimer* timer, uint64_t from_tick) {
  // The timer may already be linked. It must leave the list before its expiry changes, or it would
  // be linked twice and break the order.
  unlink(timer);
  timer->expiry = from_tick + timer->period;
  timer->active = true;
  insert(timer);
}

void process(const Command& c) {
  // Comes before the magic check because a pended call carries a null timer.
  if (c.type == kPend) {
    c.function(c.p1, c.value);
    return;
  }
  KernelTimer* timer = c.timer;
  // This reads the timer itself, so its storage must stay in place until every command naming it
  // has been taken.
  if (timer->magic != kMagicTimer) {
    return;  // deleted by an earlier command
  }
  switch (c.type) {
    case kChangePeriod:
      timer->period = c.value;
      // Arming also starts a timer that was stopped or never started.
      arm(timer, c.issued_tick);
      break;
    case kStart: arm(timer, c.issued_tick); break;
    case kStop:
      unlink(timer);
      timer->active = false;
      break;
    case kDelete:
      unlink(timer);
      timer->active = false;
      timer->magic = 0;
      break;
    case kPend: break;
  }
}

void fire_due() {
  // Read once for the whole pass. An auto-reload timer catches up one period at a time: with
  // expiry 100, period 10 and now 125, it fires for 100, 110 and 120, then waits for 130.
  uint64_t now = tick64();
  while (g_active != nullptr && g_active->expiry <= now) {
    KernelTimer* timer = g_active;
    g_active = timer->next;
    timer->next = nullptr;
    if (timer->auto_reload) {
      // Keep the phase: the next expiry counts from the one just due.
      timer->expiry += timer->period;
      insert(timer);
    } else {
      timer->active = false;
    }
    // Called last, when the list and the active flag are settled. Commands the callback sends are
    // processed only after this pass, and a callback that waits for queue space blocks the one
    // task that empties the queue.
    timer->callback(timer);
  }
}

bool send(const Command& c, KernelTick timeout) { return kernel_queue_send(&g_queue, &c, timeout); }

}  // namespace

namespace kernel_detail {

void timers_init() {
  g_active = nullptr;
  kernel_queue_create_static(&g_queue, kQueueLength, sizeof(Command), g_storage);
}

void timer_task_main(void*) {
  for (;;) {
    fire_due();
    KernelTick wait = kKernelWaitForever;
    if (g_active != nullptr) {
      uint64_t now = tick64();
      // Compared before subtracting, as the difference is unsigned. An overdue timer gives a wait
      // of 0, so a queued command is still taken between passes.
      wait = g_active->expiry > now ? static_cast<KernelTick>(g_active->expiry - now) : 0;
    }
    Command c;
    if (kernel_queue_receive(&g_queue, &c, wait)) {
      process(c);
    }
  }
}

}  // namespace kernel_detail

KernelTimer* kernel_timer_create_static(KernelTimer* timer, const char* name, KernelTick period, bool auto_reload,
                                        void* id, KernelTimerCallback callback) {
  // A zero period would leave an auto-reload timer's expiry unchanged, and fire_due would never
  // finish.
  KCHECK(timer != nullptr && callback != nullptr && period > 0);
  *timer = KernelTimer{kMagicTimer, name, period, auto_reload, false, id, callback, 0, nullptr};
  return timer;
}

// True means the command was queued, not carried out, so kernel_timer_is_active may still give the
// old answer just afterwards.
bool kernel_timer_start(KernelTimer* timer, KernelTick timeout) {
  check_timer(timer);
  return send(Command{kStart, timer, tick64(), 0, nullptr, nullptr}, timeout);
}

bool kernel_timer_stop(KernelTimer* timer, KernelTick timeout) {
  check_timer(timer);
  return send(Command{kStop, timer, tick64(), 0, nullptr, nullptr}, timeout);
}

bool kernel_timer_change_period(KernelTimer* timer, KernelTick period, KernelTick timeout) {
  check_timer(timer);
  KCHECK(period > 0);
  return send(Command{kChangePeriod, timer, tick64(), period, nullptr, nullptr}, timeout);
}

bool kernel_timer_delete(KernelTimer* timer, KernelTick timeout) {
  check_timer(timer);
  return send(Command{kDelete, timer, tick64(), 0, nullptr, nullptr}, timeout);
}

void* kernel_timer_get_id(const KernelTimer* timer) {
  check_timer(timer);
  return timer->id;
}

bool kernel_timer_is_active(const KernelTimer* timer) {
  check_timer(timer);
  return timer->active;
}

KernelTick kernel_timer_get_period(const KernelTimer* timer) {
  check_timer(timer);
  return timer->period;
}

bool kernel_timer_pend_call(KernelPendedFunction function, void* p1, uint32_t p2, KernelTick timeout) {
  KCHECK(function != nullptr);
  return send(Command{kPend, nullptr, 0, p2, function, p1}, timeout);
}

bool kernel_timer_pend_call_from_isr(KernelPendedFunction function, void* p1, uint32_t p2, bool* woken) {
  KCHECK(function != nullptr);
  Command c{kPend, nullptr, 0, p2, function, p1};
  return kernel_queue_send_from_isr(&g_queue, &c, woken);
}
