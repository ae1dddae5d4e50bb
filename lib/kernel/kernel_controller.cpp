// Start-up, the idle task that drives the clock, shut-down, and the
// controller calls that release virtual time.
#include "kernel_internal.h"

#include <algorithm>
#include <chrono>

using namespace kernel_detail;

namespace {
// How long kernel_shutdown waits for the running task to leave.
constexpr int kShutdownWaitS = 2;
}  // namespace

void kernel_init(const KernelConfig* config) {
  Kernel& k = kernel();
  Lock lock(k.m);
  KCHECK(t_self == nullptr);
  ++k.generation;
  static_cast<RunState&>(k) = RunState{};
  k.config = config != nullptr ? *config : KernelConfig{};
  k.shared_now.store(0, std::memory_order_release);
  k.shared_virtual.store(k.config.virtual_time, std::memory_order_release);
  host_reap();
  lock.unlock();
  timers_init();
}

namespace kernel_detail {

// Inside a controller's condition that the idle task runs: no controller
// call may wait there.
static thread_local bool t_in_condition = false;

// At a quiet point from the controller's step on: the condition, as host
// code on a stack of its own. True when kernel_run_until is answered.
static bool look_at_condition(Lock& lock) {
  Kernel& k = kernel();
  RunState::Until until = k.until;
  uint64_t generation = k.generation;
  KernelTask* self = t_self;
  HostTask* host = t_host;
  t_self = nullptr;
  t_host = nullptr;
  t_in_condition = true;
  lock.unlock();
  bool met = host_run_aside(until.condition, until.context);
  lock.lock();
  t_in_condition = false;
  t_self = self;
  t_host = host;
  if (generation != k.generation || !k.until.active) {
    return false;
  }
  uint64_t now = virtual_now();
  if (met || now >= until.deadline) {
    k.until.active = false;
    k.until.done = true;
    k.until.result = met;
    return true;
  }
  uint64_t head = k.timeline.empty() ? kNoDeadline : k.timeline.begin()->first.first;
  k.until.step = std::min(until.deadline, std::max(now, head));
  k.limit_ns = std::max(k.limit_ns, k.until.step);
  return false;
}

// The idle task waits: a controller waiting for this point may go on.
static void notify_controllers() {
  Kernel& k = kernel();
  if (k.ctl_waiters != 0 && now_ns() >= k.ctl_wake_at) {
    k.ctl_cv.notify_all();
  }
}

// Real time: when the idle task wakes for the timeline's head at `next`. A
// task's time-out counts in ticks, so it waits for a model's entry due later
// in the same tick and one wake-up serves both; a model's entry keeps its
// time.
static uint64_t real_time_wake(uint64_t next) {
  Kernel& k = kernel();
  if (next == kNoDeadline) {
    return next;
  }
  const uint64_t tick_end = (next / kNsPerTick + 1) * kNsPerTick;
  for (auto it = k.timeline.begin(); it != k.timeline.end() && it->first.first < tick_end; ++it) {
    if (it->second.task == nullptr) {
      return it->first.first;
    }
  }
  return next;
}

// The idle task drives the clock: it runs interrupts and due entries, hands
// the processor to anything ready, and otherwise moves time on or waits.
static void idle_main(void*) {
  Kernel& k = kernel();
  Lock lock(k.m);
  KernelTask* self = t_self;
  uint64_t generation = t_host->generation;
  bool hooked = false;  // the idle hook ran for this stretch of idle time
  for (;;) {
    if (generation != k.generation) {
      host_leave(lock);
    }
    process_due(lock);
    deliver_interrupts(lock);
    if (generation != k.generation) {
      host_leave(lock);  // shut down while an entry or a handler ran
    }
    if (best_ready() != nullptr || k.yield_pending) {
      k.yield_pending = false;
      self->state = KernelTaskStateReady;
      list_push_back(&k.ready[0], self);
      schedule(lock);
      continue;
    }
    if (!k.pending.empty() && !masked()) {
      continue;
    }
    uint64_t next = k.timeline.empty() ? kNoDeadline : k.timeline.begin()->first.first;
    if (k.port.idle_sleep != nullptr && !hooked) {
      hooked = true;
      KernelIdleHook hook = k.port.idle_sleep;
      uint64_t now = now_tick();
      uint64_t due = next == kNoDeadline ? kNoDeadline : (next + kNsPerTick - 1) / kNsPerTick;
      auto expected = static_cast<uint32_t>(
          due == kNoDeadline ? kKernelWaitForever
                             : std::min<uint64_t>(due > now ? due - now : 0, kKernelWaitForever - 1));
      lock.unlock();
      hook(expected);
      lock.lock();
      continue;  // the hook may have changed what there is to do
    }
    hooked = false;
    if (k.config.virtual_time) {
      // A held input source stops the clock where it stands.
      uint64_t limit = k.inputs_held != 0 ? virtual_now() : k.config.controlled ? k.limit_ns : kNoDeadline;
      if (next != kNoDeadline && next <= limit) {
        set_virtual_now(std::max(virtual_now(), next));
        continue;
      }
      if (limit != kNoDeadline && virtual_now() < limit) {
        set_virtual_now(limit);
        continue;  // the ticks up to here run first
      }
      if (k.until.active && virtual_now() >= k.until.step) {
        if (!look_at_condition(lock)) {
          continue;
        }
        // Answered: wait here unless something came in meanwhile.
        KernelTask* best = best_ready();
        bool due = !k.timeline.empty() && k.timeline.begin()->first.first <= virtual_now();
        if (best != nullptr || due || (!k.pending.empty() && !masked())) {
          continue;
        }
      }
      if (!k.config.controlled && next == kNoDeadline && k.pending.empty() && k.inputs_open == 0) {
        report_deadlock();
      }
      k.idle_waiting = true;
      notify_controllers();
      idle_sleep(lock, kNoDeadline);
    } else {
      const uint64_t wake = real_time_wake(next);
      if (wake != kNoDeadline && wake <= real_now()) {
        continue;  // due while the idle task looked: no sleep for it
      }
      k.idle_waiting = true;
      notify_controllers();
      idle_sleep(lock, wake);
    }
    if (generation != k.generation) {
      host_leave(lock);  // a later run owns the shared state now
    }
    k.idle_waiting = false;
  }
}

static KernelTask g_idle_tcb;
static KernelTask g_timer_tcb;

static KernelTask* task_memory(KernelTaskMemoryHook hook, KernelTask* fallback, uint32_t words, uint32_t* stack_words,
                               void** stack) {
  KernelTask* tcb = fallback;
  *stack = nullptr;
  *stack_words = words;
  if (hook != nullptr) {
    hook(&tcb, stack, stack_words);
  }
  return tcb;
}

static void start_scheduler() {
  Kernel& k = kernel();
  KCHECK(t_self == nullptr && t_isr_depth == 0);
  t_reset_context = false;  // this thread now waits or controls
  watch_start();
  {
    Lock lock(k.m);
    KCHECK(!k.started);
  }
  uint32_t words = 0;
  void* stack = nullptr;
  KernelTask* idle = task_memory(k.idle_memory, &g_idle_tcb, 128, &words, &stack);
  k.idle = kernel_task_create_static(idle, "(-_-)", words, nullptr, 0, stack, idle_main);
  KernelTask* timer = task_memory(k.timer_memory, &g_timer_tcb, 256, &words, &stack);
  kernel_task_create_static(timer, "TimersSrv", words, nullptr, kTimerTaskPriority, stack, timer_task_main);
  Lock lock(k.m);
  k.started = true;
  k.basepri = 0;
  k.primask = false;
  KernelTask* first = best_ready();
  list_remove(first);
  first->state = KernelTaskStateRunning;
  first->switched_in_ns = now_ns();
  k.current = first;
  watch_wake();
  host_start_processor();
  k.ctl_cv.notify_all();
}

}  // namespace kernel_detail

void kernel_scheduler_start() {
  Kernel& k = kernel();
  start_scheduler();
  Lock lock(k.m);
  uint64_t generation = k.generation;
  k.start_cv.wait(lock.native(), [&] { return k.generation != generation || k.shut_down; });
}

void kernel_scheduler_start_detached() { start_scheduler(); }

void kernel_shutdown() {
  Kernel& k = kernel();
  Lock lock(k.m);
  const uint64_t ending = k.generation;
  k.shut_down = true;
  ++k.generation;  // every task of this run now leaves at its next turn
  for (KernelTask* t = k.all_head; t != nullptr; t = t->all_next) {
    host_end(host_of(t));
  }
  k.started = false;
  k.current = nullptr;
  k.start_cv.notify_all();
  idle_wake();
  k.ctl_cv.notify_all();
  // The task on the processor may be inside firmware code whose state the
  // caller frees next (a test's log capture, its fixture): it reaches its
  // next turn and leaves first. Bounded, for a task stuck in a host call.
  if (!k.ctl_cv.wait_for(lock.native(), std::chrono::seconds(kShutdownWaitS), [&] { return host_run_left(ending); })) {
    fprintf(stderr, "kernel: shutdown: the running task did not leave within %d s\n", kShutdownWaitS);
  }
}

// ---- Controller ----------------------------------------------------------------

namespace {

// A controller waiting for the idle task from device time `at` on. Under
// the lock.
class ControllerWait {
 public:
  explicit ControllerWait(uint64_t at) {
    Kernel& k = kernel();
    ++k.ctl_waiters;
    k.ctl_wake_at = std::min(k.ctl_wake_at, at);
  }
  ~ControllerWait() {
    Kernel& k = kernel();
    if (--k.ctl_waiters == 0) {
      k.ctl_wake_at = kNoDeadline;
    }
  }
  ControllerWait(const ControllerWait&) = delete;
  ControllerWait& operator=(const ControllerWait&) = delete;
};

}  // namespace

static void wait_quiet(Lock& lock, uint64_t target_ns) {
  Kernel& k = kernel();
  KCHECK(t_self == nullptr && k.started && !t_in_condition);
  ControllerWait waiting(target_ns);
  if (k.config.virtual_time) {
    if (k.config.controlled && target_ns > k.limit_ns) {
      k.limit_ns = target_ns;
    }
    poke_idle();
    k.ctl_cv.wait(lock.native(), [&] { return k.idle_waiting && now_ns() >= target_ns; });
  } else {
    auto when = k.base + std::chrono::nanoseconds(target_ns);
    k.ctl_cv.wait_until(lock.native(), when, [&] { return k.idle_waiting && now_ns() >= target_ns; });
    k.ctl_cv.wait(lock.native(), [&] { return k.idle_waiting; });
  }
}

void kernel_run_for(uint64_t ms) {
  Kernel& k = kernel();
  Lock lock(k.m);
  wait_quiet(lock, now_ns() + ms * kNsPerTick);
}

void kernel_wait_started() {
  Kernel& k = kernel();
  Lock lock(k.m);
  k.ctl_cv.wait(lock.native(), [&] { return k.started || k.shut_down; });
}

void kernel_run_to(uint64_t device_ms) {
  Kernel& k = kernel();
  Lock lock(k.m);
  k.ctl_cv.wait(lock.native(), [&] { return k.started || k.shut_down; });
  if (k.started) {
    wait_quiet(lock, device_ms * kNsPerTick);
  }
}

void kernel_run_until_idle() {
  Kernel& k = kernel();
  Lock lock(k.m);
  wait_quiet(lock, now_ns());
}

bool kernel_run_until(bool (*condition)(void* context), void* context, uint64_t max_ms) {
  Kernel& k = kernel();
  Lock lock(k.m);
  uint64_t deadline = now_ns() + max_ms * kNsPerTick;
  wait_quiet(lock, now_ns());
  for (;;) {
    lock.unlock();
    bool done = condition(context);
    lock.lock();
    if (done) {
      return true;
    }
    uint64_t now = now_ns();
    if (now >= deadline) {
      return false;
    }
    uint64_t step = deadline;
    if (k.config.virtual_time) {
      if (!k.timeline.empty()) {
        step = std::min(step, std::max(now, k.timeline.begin()->first.first));
      }
    } else {
      step = std::min(step, now + kNsPerTick);
    }
    if (k.config.virtual_time && k.config.controlled) {
      // The idle task looks at the condition from here on, at the same
      // quiet points: no round trip to this thread per timed entry.
      k.until = RunState::Until{condition, context, step, deadline, true, false, false};
      k.limit_ns = std::max(k.limit_ns, step);
      poke_idle();
      uint64_t generation = k.generation;
      ControllerWait waiting(0);
      k.ctl_cv.wait(lock.native(),
                    [&] { return k.generation != generation || k.shut_down || (k.until.done && k.idle_waiting); });
      lock.relocked();
      if (k.generation != generation) {
        return false;
      }
      bool met = k.until.done && k.until.result;
      k.until = RunState::Until{};
      return met;
    }
    wait_quiet(lock, step);
  }
}

// ---- Host input sources ------------------------------------------------------

static bool current_run(const KernelInputSource* source) {
  return source->open && source->generation == kernel().generation;
}

static RunState::OpenInput* open_input(const KernelInputSource* source) {
  Kernel& k = kernel();
  for (size_t i = 0; i < k.open_input_slots; ++i) {
    if (k.open_inputs[i].source == source) {
      return &k.open_inputs[i];
    }
  }
  return nullptr;
}

size_t kernel_detail::busy_holds() {
  Kernel& k = kernel();
  size_t waiting = 0;
  for (size_t i = 0; i < k.open_input_slots; ++i) {
    waiting += k.open_inputs[i].held && k.open_inputs[i].waiting ? 1 : 0;
  }
  return k.inputs_held - waiting;
}

void kernel_input_open(KernelInputSource* source, const char* name) {
  Kernel& k = kernel();
  KCHECK(source != nullptr);
  Lock lock(k.m);
  *source = KernelInputSource{name, k.generation, true, false, false};
  ++k.inputs_open;
  if (k.open_input_slots < RunState::kOpenInputSlots) {
    RunState::OpenInput& slot = k.open_inputs[k.open_input_slots++];
    slot = RunState::OpenInput{source, {}, false, false};
    std::snprintf(slot.name, sizeof slot.name, "%s", name != nullptr ? name : "?");
  }
}

static void set_hold(KernelInputSource* source, bool held, bool waiting) {
  Kernel& k = kernel();
  KCHECK(source != nullptr);
  Lock lock(k.m);
  if (!current_run(source)) {
    return;
  }
  source->waiting = held && waiting;
  if (RunState::OpenInput* slot = open_input(source)) {
    slot->held = held;
    slot->waiting = source->waiting;
  }
  if (source->held == held) {
    return;
  }
  source->held = held;
  if (held) {
    ++k.inputs_held;
    watch_wake();
  } else {
    --k.inputs_held;
    poke_idle();
  }
}

void kernel_input_hold(KernelInputSource* source, bool held) { set_hold(source, held, false); }

void kernel_input_hold_waiting(KernelInputSource* source) { set_hold(source, true, true); }

void kernel_input_close(KernelInputSource* source) {
  kernel_input_hold(source, false);
  Kernel& k = kernel();
  Lock lock(k.m);
  if (!current_run(source)) {
    return;
  }
  source->open = false;
  --k.inputs_open;
  if (RunState::OpenInput* slot = open_input(source)) {
    *slot = k.open_inputs[--k.open_input_slots];
  }
  poke_idle();
}

uint64_t kernel_input_deliver(KernelInputSource* source, uint64_t at_ns, KernelClockCallback deliver, void* context) {
  KCHECK(source != nullptr && deliver != nullptr);
  Lock lock(kernel().m);
  KCHECK(source->open);
  uint64_t at = std::max(at_ns, now_ns());
  schedule_callback(at, deliver, context);
  return at;
}

size_t kernel_input_open_count() {
  Kernel& k = kernel();
  Lock lock(k.m);
  return k.inputs_open;
}
