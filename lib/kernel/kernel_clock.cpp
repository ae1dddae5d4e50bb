// The clock: device time, the tick, and the queue of timed entries.
#include "kernel_internal.h"

#include <algorithm>
#include <thread>

namespace kernel_detail {

// ---- Clock --------------------------------------------------------------------

// The register path asks for the clock at every access: the record outlives
// every run (kernel_init replaces its state in place), so one look-up serves.
[[gnu::always_inline]] static inline Kernel& clock_kernel() {
  static Kernel& k = kernel();
  return k;
}

uint64_t now_ns() {
  Kernel& k = kernel();
  if (k.config.virtual_time) {
    return virtual_now();
  }
  return real_now();
}

uint64_t real_now() {
  auto elapsed = std::chrono::steady_clock::now() - clock_kernel().base;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

}  // namespace kernel_detail

constinit thread_local kernel_clock_detail::Instant kernel_clock_detail::t_instant{false, false, 0};

namespace kernel_detail {

// Real time: the host clock, read once for the register access under way.
static uint64_t instant_now() {
  kernel_clock_detail::Instant& at = kernel_clock_detail::t_instant;
  if (!at.open) {
    return real_now();
  }
  if (!at.read) {
    at.ns = real_now();
    at.read = true;
  }
  return at.ns;
}

// Ends the register access under way, if any: its instant when its model
// read the clock, else the clock now.
static uint64_t instant_end() {
  kernel_clock_detail::Instant& at = kernel_clock_detail::t_instant;
  const bool read = at.open && at.read;
  at.open = false;
  return read ? at.ns : real_now();
}

uint64_t quiet_now() {
  Kernel& k = clock_kernel();
  return k.config.virtual_time ? k.shared_now.load(std::memory_order_relaxed) : real_now();
}

uint64_t virtual_now() { return kernel().shared_now.load(std::memory_order_acquire); }

void set_virtual_now(uint64_t ns) { kernel().shared_now.store(ns, std::memory_order_release); }

uint64_t now_tick() { return now_ns() / kNsPerTick; }

uint64_t deadline_for(KernelTick timeout) {
  if (timeout == kKernelWaitForever) {
    return kNoDeadline;
  }
  return now_tick() + timeout;
}

KernelTick remaining(uint64_t deadline) {
  if (deadline == kNoDeadline) {
    return kKernelWaitForever;
  }
  uint64_t tick = now_tick();
  return deadline > tick ? static_cast<KernelTick>(deadline - tick) : 0;
}

void add_timeout(KernelTask* task, uint64_t deadline_tick) {
  Kernel& k = kernel();
  task->has_timeout = true;
  task->timeout_time = deadline_tick * kNsPerTick;
  task->timeout_seq = ++k.seq;
  k.timeline.emplace(std::make_pair(task->timeout_time, task->timeout_seq), Timed{task, nullptr, nullptr});
}

void cancel_timeout(KernelTask* task) {
  if (task->has_timeout) {
    kernel().timeline.erase(std::make_pair(task->timeout_time, task->timeout_seq));
    task->has_timeout = false;
  }
}

// The device's tick interrupt (exception 15), once for every tick that has
// passed by `now`, where the tick would run: not while masked, not inside
// another handler. True when it ran, with the lock let go of meanwhile.
static bool run_ticks(Lock& lock, uint64_t now) {
  Kernel& k = kernel();
  KernelTickHook hook = k.port.tick;
  if (hook == nullptr || !k.started || t_isr_depth != 0 || masked()) {
    return false;
  }
  uint64_t tick = now / kNsPerTick;
  if (tick <= k.ticked) {
    return false;
  }
  uint64_t count = tick - k.ticked;
  k.ticked = tick;
  k.active_exception = kSysTickException;
  ++t_isr_depth;
  lock.unlock();
  for (uint64_t i = 0; i < count; ++i) {
    hook();
  }
  lock.lock();
  --t_isr_depth;
  k.active_exception = 0;
  return true;
}

// Runs every timed entry that is due. The clock is read again only where
// time can have moved: after code ran with the lock let go of.
void process_due(Lock& lock) {
  Kernel& k = kernel();
  uint64_t now = now_ns();
  if (run_ticks(lock, now)) {
    now = now_ns();
  }
  while (!k.timeline.empty()) {
    auto it = k.timeline.begin();
    if (it->first.first > now) {
      break;
    }
    Timed entry = it->second;
    const uint64_t at = it->first.first;
    uint64_t id = it->first.second;
    k.timeline.erase(it);
    if (entry.task != nullptr) {
      entry.task->has_timeout = false;
      make_ready(entry.task, kWakeTimeout);
    } else {
      k.callback_ids.erase(id);
      k.due_ns = at;
      lock.unlock();
      ++t_clock_callbacks;
      entry.callback(entry.context);
      --t_clock_callbacks;
      lock.lock();
      now = now_ns();
    }
  }
  k.due_ns = now;
}
}  // namespace kernel_detail

using namespace kernel_detail;

// ---- Clock API ----------------------------------------------------------------

KernelTick kernel_tick_count() {
  Kernel& k = kernel();
  Lock lock(k.m, true);
  return static_cast<KernelTick>(now_tick());
}

// Apart from the quiet path, so that the register path's calls need no
// saved registers or stack of their own.
[[gnu::noinline]] static uint64_t locked_now_ns(Kernel& k) {
  Lock lock(k.m);
  return now_ns();
}

uint64_t kernel_clock_now_ns() {
  Kernel& k = clock_kernel();
  if (k.shared_virtual.load(std::memory_order_acquire)) {
    return k.shared_now.load(std::memory_order_acquire);
  }
  if (!k.config.virtual_time) {
    return instant_now();  // the run's base is fixed from kernel_init on
  }
  return locked_now_ns(k);
}

uint64_t kernel_clock_due_ns() {
  if (t_isr_depth == 0 && t_clock_callbacks == 0) {
    return kernel_clock_now_ns();  // a task's next access finds every entry due by now run
  }
  Kernel& k = kernel();
  Lock lock(k.m);
  return k.due_ns;
}

bool kernel_clock_is_virtual() { return kernel().config.virtual_time; }

uint64_t kernel_detail::schedule_callback(uint64_t at_ns, KernelClockCallback callback, void* context) {
  Kernel& k = kernel();
  KCHECK(callback != nullptr);
  uint64_t id = ++k.seq;
  k.timeline.emplace(std::make_pair(at_ns, id), Timed{nullptr, callback, context});
  k.callback_ids.emplace(id, at_ns);
  poke_idle();
  return id;
}

uint64_t kernel_clock_schedule(uint64_t at_ns, KernelClockCallback callback, void* context) {
  Lock lock(kernel().m);
  return schedule_callback(at_ns, callback, context);
}

void kernel_clock_cancel(uint64_t id) {
  Kernel& k = kernel();
  Lock lock(k.m);
  auto it = k.callback_ids.find(id);
  if (it != k.callback_ids.end()) {
    k.timeline.erase(std::make_pair(it->second, id));
    k.callback_ids.erase(it);
  }
}

namespace {

// A quiet stretch of the calling task: its next kernel entry would only move
// time as long as nobody took the kernel lock since `epoch` and time stays
// below `masked_until` (interrupts masked: the next due entry) or
// `open_until` (unmasked: also the next tick; 0 when an interrupt is
// pending or a more urgent task is ready). Register accesses and polling
// loops enter the kernel in long runs of such entries.
struct Quiet {
  uint64_t epoch = 0;
  uint64_t masked_until = 0;
  uint64_t open_until = 0;
  bool suspended = false;  // the scheduler's state then, and still
};
thread_local Quiet t_quiet;

}  // namespace

void kernel_detail::note_quiet() {
  Kernel& k = kernel();
  t_quiet = Quiet{};
  if (!in_task_context() || host_stale(t_host)) {
    return;
  }
  const uint64_t head = k.timeline.empty() ? kNoDeadline : k.timeline.begin()->first.first;
  uint64_t open = head;
  if (k.port.tick != nullptr) {
    open = std::min(open, (k.ticked + 1) * kNsPerTick);  // run_ticks' next tick
  }
  if (!k.pending.empty()) {
    open = 0;
  }
  KernelTask* best = best_ready();
  if (k.suspend_depth == 0 && (k.yield_pending || (best != nullptr && best->priority > k.current->priority))) {
    open = 0;
  }
  t_quiet = Quiet{g_lock_epoch.load(std::memory_order_relaxed), head, open, k.suspend_depth != 0};
}

bool kernel_detail::quiet_scheduler_state(KernelSchedulerState* state) {
  if (t_self == nullptr || !quiet(0, false)) {
    return false;
  }
  *state = t_quiet.suspended ? KernelSchedulerSuspended : KernelSchedulerRunning;
  return true;
}

// Inline on the register path, where it runs at every access.
[[gnu::always_inline]] static inline bool quiet_at(uint64_t now_ns, bool open) {
  const Quiet& q = t_quiet;
  if (q.masked_until == 0 || t_isr_depth != 0 || t_clock_callbacks != 0 ||
      g_lock_epoch.load(std::memory_order_acquire) != q.epoch) {
    return false;
  }
  return now_ns < (open ? q.open_until : q.masked_until);
}

bool kernel_detail::quiet(uint64_t now_ns, bool open) { return quiet_at(now_ns, open); }

// Only the context that has the processor moves virtual time outside the
// lock, so a plain store does what an atomic add would.
static void quiet_advance(Kernel& k, uint64_t ns) {
  k.shared_now.store(k.shared_now.load(std::memory_order_relaxed) + ns, std::memory_order_release);
  note_quiet_entry();
}

[[gnu::noinline]] static void locked_consume(Kernel& k, uint64_t ns) {
  Lock lock(k.m);
  if (k.config.virtual_time) {
    k.shared_now.fetch_add(ns, std::memory_order_acq_rel);
  }
  if (t_isr_depth == 0) {
    enter(lock);
    note_quiet();
  }
}

void kernel_clock_consume(uint64_t ns) {
  Kernel& k = clock_kernel();
  if (k.shared_virtual.load(std::memory_order_acquire) && t_clock_callbacks == 0) {
    kernel_clock_detail::t_instant.open = false;
    if (t_isr_depth != 0) {
      // A handler only moves time: it enters the kernel when it returns.
      quiet_advance(k, ns);
      return;
    }
    if (quiet_at(k.shared_now.load(std::memory_order_relaxed) + ns, !masked_in(k))) {
      quiet_advance(k, ns);
      return;
    }
  } else if (!k.config.virtual_time && t_clock_callbacks == 0) {
    // Real time moves by itself: a handler has nothing to do here, and a
    // task only while a due entry, a tick or an interrupt waits for it.
    if (t_isr_depth != 0) {
      kernel_clock_detail::t_instant.open = false;
      return;
    }
    if (quiet_at(instant_end(), !masked_in(k))) {
      note_quiet_entry();
      return;
    }
  } else {
    kernel_clock_detail::t_instant.open = false;
  }
  locked_consume(k, ns);
}

bool kernel_clock_quiet_run_open(KernelQuietRun* run) {
  Kernel& k = clock_kernel();
  *run = KernelQuietRun{};
  if (!k.shared_virtual.load(std::memory_order_acquire) || t_clock_callbacks != 0 || t_isr_depth != 0) {
    return false;
  }
  const bool open = !masked_in(k);
  if (!quiet_at(k.shared_now.load(std::memory_order_relaxed), open)) {
    return false;
  }
  *run = KernelQuietRun{&k.shared_now,
                        &g_lock_epoch,
                        &g_quiet_entries,
                        t_quiet.epoch,
                        g_quiet_entries.load(std::memory_order_relaxed),
                        open ? t_quiet.open_until : t_quiet.masked_until};
  return true;
}

uint64_t kernel_clock_consume_steps(uint64_t step_ns, uint64_t max_steps) {
  Kernel& k = clock_kernel();
  uint64_t steps = 0;
  if (max_steps > 1 && step_ns > 0 && k.shared_virtual.load(std::memory_order_acquire) && t_clock_callbacks == 0 &&
      t_isr_depth == 0) {
    const uint64_t now = k.shared_now.load(std::memory_order_relaxed);
    const bool open = !masked_in(k);
    if (quiet_at(now + step_ns, open)) {
      // Step j only moves time while now + j * step_ns stays below the bound.
      const uint64_t until = open ? t_quiet.open_until : t_quiet.masked_until;
      steps = std::min(max_steps - 1, (until - 1 - now) / step_ns);
      quiet_advance(k, steps * step_ns);
    }
  } else if (max_steps > 1 && step_ns > 0 && !k.config.virtual_time && t_clock_callbacks == 0 && t_isr_depth == 0) {
    // Real time: the reads pass asleep, up to what the kernel must see first
    // and at most a tick at a time, so that an interrupt a host thread
    // raised meanwhile waits no longer than the next tick would.
    const uint64_t now = real_now();
    const bool open = !masked_in(k);
    if (quiet_at(now, open)) {
      const uint64_t bound = std::min(open ? t_quiet.open_until : t_quiet.masked_until, now + kNsPerTick);
      const uint64_t until = (bound - now) / step_ns >= max_steps - 1 ? now + (max_steps - 1) * step_ns : bound;
      std::this_thread::sleep_until(k.base + std::chrono::nanoseconds(until));
      steps = std::min(max_steps - 1, (real_now() - now) / step_ns);
      note_quiet_entry();
    }
  }
  if (steps < max_steps) {
    kernel_clock_consume(step_ns);
    ++steps;
  }
  return steps;
}
