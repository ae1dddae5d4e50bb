// Shared state of the kernel's source files. Not for use outside lib/kernel.
// The files, by concept: kernel_clock (device time and timed entries),
// kernel_scheduler (who runs, interrupt points, interrupts, critical
// sections), kernel_tasks, kernel_host (tasks as fibers on the processor's
// host thread: stacks, guard, switch, leaving), kernel_sleep (the idle
// task's sleep and its wake), kernel_notify, the objects
// one a file (kernel_queue, kernel_mutex, kernel_semaphore,
// kernel_event_group, kernel_stream_buffer, with kernel_waiters.h), kernel_timers (the
// timer task), kernel_watch (stalls, deadlocks, held time, the state
// report), kernel_controller (start-up, idle, shut-down, run control, input
// sources).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "fiber/fiber.h"
#include "kernel/kernel.h"
#include "kernel/kernel_controller.h"

namespace kernel_detail {

extern thread_local bool t_lock_held;
// The firmware's start-up runs here (kernel_reset_context_enter).
extern thread_local bool t_reset_context;
// Clock callbacks running in this thread: host-platform code.
extern thread_local int t_clock_callbacks;
// Inside the kernel lock's own calls: no signal handler may take it then.
extern thread_local bool t_locking;
// Kernel entries of tasks, for the stall watch (under the kernel lock); the
// watch's own tick in a stalled task does not count.
extern thread_local KernelTask* t_self;
extern thread_local bool t_tick_entry;
extern uint64_t g_task_entries;
// Counts every taking of the kernel lock: a task's own record of a quiet
// stretch (kernel_clock_consume) holds only while nobody took it since.
extern std::atomic<uint64_t> g_lock_epoch;
// Kernel entries that took the quiet path without the lock, for the stall
// watch: written by the context that has the processor only.
extern std::atomic<uint64_t> g_quiet_entries;
inline void note_quiet_entry() {
  g_quiet_entries.store(g_quiet_entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline void note_entry() {
  if (t_self != nullptr && !t_tick_entry) {
    ++g_task_entries;
  }
}

// The kernel lock, remembering whether this host thread holds it so that a
// failed check can let go of it before the crash report runs.
class Lock {
 public:
  // `reads_only`: the holder changes nothing, so quiet stretches recorded
  // before stay true.
  explicit Lock(std::mutex& m, bool reads_only = false) : lock_(m, std::defer_lock), reads_only_(reads_only) { lock(); }
  ~Lock() {
    if (lock_.owns_lock()) {
      t_lock_held = false;
    }
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock() {
    t_locking = true;
    lock_.lock();
    relocked();
  }
  // After a wait on a condition variable took the lock again by itself.
  void relocked() {
    t_lock_held = true;
    t_locking = false;
    if (!reads_only_) {
      g_lock_epoch.store(g_lock_epoch.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    note_entry();
  }
  void unlock() {
    t_locking = true;
    t_lock_held = false;
    lock_.unlock();
    t_locking = false;
  }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool reads_only_;
};

constexpr uint64_t kNsPerTick = 1'000'000;
constexpr uint64_t kNoDeadline = ~uint64_t{0};
constexpr uint8_t kTimerTaskPriority = 2;
constexpr uint32_t kSysTickException = 15;
constexpr uint32_t kMagicTask = 0x7A5C7A5Cu;
constexpr uint32_t kMagicQueue = 0x51E0E0E1u;
constexpr uint32_t kMagicMutex = 0x3D7E3D7Eu;
constexpr uint32_t kMagicSemaphore = 0x5E3A5E3Au;
constexpr uint32_t kMagicEventGroup = 0xE7E7E7E7u;
constexpr uint32_t kMagicStream = 0x57AE57AEu;
constexpr uint32_t kMagicTimer = 0x71DE71DEu;

enum : uint8_t { kWakeNone, kWakeEvent, kWakeTimeout };

// A word of the run's state that the context which has the processor may
// write without the kernel lock (a critical section's quiet path), while
// others read it under the lock.
template <typename T>
class Shared {
 public:
  Shared(T value = T{}) : value_(value) {}  // NOLINT: a plain word in use
  Shared(const Shared& other) : value_(other.get()) {}
  Shared& operator=(const Shared& other) {
    set(other.get());
    return *this;
  }
  Shared& operator=(T value) {
    set(value);
    return *this;
  }
  operator T() const { return get(); }  // NOLINT

 private:
  T get() const { return value_.load(std::memory_order_relaxed); }
  void set(T value) { value_.store(value, std::memory_order_relaxed); }
  std::atomic<T> value_;
};

[[noreturn]] void fail(const char* file, int line);
// Under the lock, after a kernel entry of the current task: records how far
// its next entries may go without the lock (kernel_clock.cpp).
void note_quiet();
// The calling task's next kernel entry would do nothing: no due entry or
// tick up to `now_ns`, and, when `open` (interrupts unmasked), no pending
// interrupt and no more urgent task. Without the lock.
bool quiet(uint64_t now_ns, bool open);
// In a quiet stretch of the calling task: the scheduler's state, unchanged
// since, without the lock.
bool quiet_scheduler_state(KernelSchedulerState* state);
#define KCHECK(cond)                             \
  do {                                           \
    if (!(cond)) {                               \
      ::kernel_detail::fail(__FILE__, __LINE__); \
    }                                            \
  } while (0)

struct Processor;

// Bytes of host thread-locals kept apart per task (kernel_host_local_add).
constexpr size_t kHostLocalBytes = 128;

// What the kernel keeps of a task on the host side, apart from its control
// block so that a deleted task's block stays readable. Every task is a fiber
// on the host thread of its run's processor.
struct HostTask {
  Fiber fiber;
  KernelTask* task = nullptr;
  uint64_t generation = 0;
  bool exit = false;               // deleted: never runs again
  Processor* processor = nullptr;  // where it ran, once it has
  uint8_t* map = nullptr;          // guard, stack, entry frames
  size_t map_size = 0;
  size_t budget = 0;  // host stack bytes the task may use
  uintptr_t guard_low = 0, guard_high = 0;
  uintptr_t floor = 0, top = 0;  // the painted stack
  // The host thread's per-task values while the task is switched out.
  bool tick_entry = false;
  int clock_callbacks = 0;
  int error = 0;
  unsigned char locals[kHostLocalBytes]{};
  HostTask* next = nullptr;  // in the list of all records
};

struct Timed {
  KernelTask* task;  // a time-out, or
  KernelClockCallback callback;
  void* context;
};

// Everything one run of the kernel owns; kernel_init replaces it as a whole.
struct RunState {
  KernelConfig config{};
  bool started = false;
  bool shut_down = false;
  KernelTask* current = nullptr;
  KernelTaskList ready[kKernelMaxPriority + 1]{};
  uint32_t ready_mask = 0;  // bit p: ready[p] holds a task
  static_assert(kKernelMaxPriority < 32);
  KernelTask* all_head = nullptr;
  size_t task_count = 0;
  uint64_t switches = 0;
  uint32_t next_number = 0;

  // Timed entries by (time in ns, sequence): the sequence keeps the order of
  // arrival among entries due at the same time.
  std::map<std::pair<uint64_t, uint64_t>, Timed> timeline;
  std::unordered_map<uint64_t, uint64_t> callback_ids;  // id -> time
  uint64_t seq = 0;
  uint64_t due_ns = 0;  // every entry up to here has run (kernel_clock_due_ns)
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();

  struct Pending {
    uint8_t priority;
    KernelInterruptHandler handler;
    void* context;
  };
  std::map<uint32_t, Pending> pending;
  Shared<uint32_t> basepri = 0;
  Shared<bool> primask = false;
  uint32_t active_exception = 0;
  uint32_t suspend_depth = 0;
  uint32_t main_critical_nesting = 0;
  bool yield_pending = false;

  uint64_t limit_ns = 0;
  bool idle_waiting = false;
  // A controller's kernel_run_until in controlled virtual time: the idle
  // task looks at the condition at each quiet point from `step` on, where
  // the controller would, without a round trip to the controller's thread.
  struct Until {
    bool (*condition)(void*) = nullptr;
    void* context = nullptr;
    uint64_t step = 0;
    uint64_t deadline = 0;
    bool active = false;
    bool done = false;
    bool result = false;
  };
  Until until{};
  size_t inputs_open = 0;
  size_t inputs_held = 0;
  // The open sources by name, for the reports (a copy: the caller's record
  // may go). Bounded; sources past the last slot are only counted.
  struct OpenInput {
    const KernelInputSource* source;
    char name[kKernelNameLength];
    bool held;
    bool waiting;
  };
  static constexpr size_t kOpenInputSlots = 16;
  OpenInput open_inputs[kOpenInputSlots]{};
  size_t open_input_slots = 0;
  KernelTask* idle = nullptr;

  KernelTaskMemoryHook idle_memory = nullptr;
  KernelTaskMemoryHook timer_memory = nullptr;
  KernelPortHooks port{};
  uint64_t ticked = 0;  // ticks handed to the tick hook
};

// The kernel: the lock and what outlives a run (host threads of earlier runs
// still wait on the condition variables), then the state of the current run.
struct Kernel : RunState {
  std::mutex m;
  uint64_t generation = 0;
  // The idle task's sleep (kernel_sleep.cpp): a word each wake moves on, and
  // the idle tasks asleep on it (under the lock; an earlier run's may still
  // be until it leaves).
  std::atomic<uint32_t> idle_word{0};
  uint32_t idle_sleepers = 0;
  std::condition_variable ctl_cv;
  // Controllers waiting for a quiet point, and the earliest device time any
  // of them waits for: the idle task wakes them only from there on.
  size_t ctl_waiters = 0;
  uint64_t ctl_wake_at = ~uint64_t{0};
  std::condition_variable start_cv;
  // The stall watch, asleep while only the idle task runs and no input
  // holds the clock: a switch to a task or a hold wakes it.
  std::condition_variable watch_cv;
  bool watch_asleep = false;
  // Virtual device time, also for readers outside the lock (host models read
  // it at every register access). Written under the lock, or without it by
  // the context that has the processor (kernel_clock_consume's quiet path),
  // which nothing else writes meanwhile.
  std::atomic<bool> shared_virtual{false};
  std::atomic<uint64_t> shared_now{0};
  KernelAssertHook assert_hook = nullptr;
  KernelStackOverflowHook overflow_hook = nullptr;
};

Kernel& kernel();
extern thread_local KernelTask* t_self;
extern thread_local int t_isr_depth;
// The host side of the task this host thread plays (never read from a control
// block, which a later run may reuse).
extern thread_local HostTask* t_host;

void list_push_back(KernelTaskList* list, KernelTask* task);
void list_push_front(KernelTaskList* list, KernelTask* task);
void list_insert_by_priority(KernelTaskList* list, KernelTask* task);
void list_remove(KernelTask* task);

HostTask* host_of(KernelTask* task);
KernelTask* best_ready();

uint64_t now_ns();
uint64_t virtual_now();
// The host's monotonic time since the run's base (real time).
uint64_t real_now();
// Device time as a quiet stretch measures it, without the lock.
uint64_t quiet_now();
// Moves virtual time to `ns` (under the lock).
void set_virtual_now(uint64_t ns);
uint64_t now_tick();
uint64_t deadline_for(KernelTick timeout);
KernelTick remaining(uint64_t deadline);
void add_timeout(KernelTask* task, uint64_t deadline_tick);
void cancel_timeout(KernelTask* task);
uint64_t schedule_callback(uint64_t at_ns, KernelClockCallback callback, void* context);
// Takes the idle task out of its wait: it may have work now.
void poke_idle();
// Under the lock: lets go of it and sleeps until idle_wake, or in real time
// until the run's clock reaches `until_ns` (kNoDeadline: no time), then
// takes it again. It may return early: the caller looks again.
void idle_sleep(Lock& lock, uint64_t until_ns);
// Under the lock: ends every sleep of idle_sleep, without a system call
// when nobody sleeps.
void idle_wake();

bool in_task_context();
bool in_main_context();
bool masked();
inline bool masked_in(const RunState& k) { return k.primask || k.basepri != 0; }
// A task switch may happen here: task context, unmasked, scheduler not suspended.
bool may_switch();
// Kernel entry from any context: parks stale tasks, samples the stack, and is
// an interrupt point for tasks.
void enter(Lock& lock);
void interrupt_point(Lock& lock);
void process_due(Lock& lock);
void deliver_interrupts(Lock& lock);
void preempt_if_needed(Lock& lock);
void schedule(Lock& lock);
void make_ready(KernelTask* task, uint8_t reason);
void set_effective_priority(KernelTask* task, uint8_t priority);
// Blocks the current task on `list` (may be null) until woken or the tick
// `deadline` (kNoDeadline: none). True when woken by an event.
// What a blocked task waits on, for the deadlock report.
struct Waiting {
  const char* what;  // "queue", "mutex", ...
  const void* object;
};
bool block_current(Lock& lock, KernelTaskList* list, uint64_t deadline_tick, Waiting waiting);
// Runs pending synchronous faults (exceptions below 7) at once, whatever
// the mask, as the core takes them.
void take_faults(Lock& lock);

// Tasks as fibers (kernel_host.cpp).
size_t host_stack_budget(uint32_t stack_words);
HostTask* host_start(KernelTask* task);
// Frees the stacks of tasks that will not run again. Under the kernel lock.
void host_reap();
// The scheduler has started with k.current: its processor takes it up.
void host_start_processor();
// True when no processor thread of run `generation` runs a task any more
// (each has left its last fiber), and on a processor thread itself. Under
// the kernel lock.
bool host_run_left(uint64_t generation);
void host_end(HostTask* host);  // the task is gone: it never runs again
bool host_stale(const HostTask* host);
// Leaves the calling task's fiber without unwinding its frames.
[[noreturn]] void host_leave(Lock& lock);
// The switching task's side: hands the processor's host thread to `next`,
// and returns when the scheduler switches back to `self`; leaves instead
// when the task was deleted or its run ended.
void hand_over(Lock& lock, HostTask* next, KernelTask* self);
// The stall watch's tick into the task running on the processor.
void host_tick(const HostTask* host, int signal);
uint32_t host_high_water(const KernelTask* task);
// Calls `function` on a stack of its own in the calling host thread (a
// controller's condition in the idle task's thread: host code, which must
// not show in the idle task's stack figures). Not under the kernel lock.
bool host_run_aside(bool (*function)(void*), void* context);
// Frees the calling thread's stack for host_run_aside, if it has one.
void host_aside_free();
// Keeps the figure of a task whose stack goes away.
void host_keep_high_water(KernelTask* task);

// The one blocking wait of the kernel objects: until `ready()` holds, block
// on `waiters` for at most `timeout` ticks. A woken waiter looks again, so
// whoever runs first takes what is there; a time-out takes one last look.
// `sole` objects allow one blocked waiter only.
template <typename Ready>
bool wait_for(Lock& lock, KernelTaskList* waiters, KernelTick timeout, Waiting waiting, Ready ready,
              bool sole = false) {
  uint64_t deadline = deadline_for(timeout);
  while (!ready()) {
    KCHECK(!sole || waiters->head == nullptr);
    if (remaining(deadline) == 0 || !block_current(lock, waiters, deadline, waiting)) {
      return ready();
    }
  }
  return true;
}

void timers_init();
// The stall watch runs while a scheduler runs; the deadlock report ends the
// process.
void watch_start();
// Under the lock: a task or an input hold may need watching now.
void watch_wake();
[[noreturn]] void report_deadlock();
// Under the kernel lock: each task but idle and what it waits on.
void write_tasks(FILE* out);
// Under the kernel lock: the whole state, as kernel_report_state writes it.
void write_state(FILE* out);
// Sources that hold the clock, apart from those waiting for a person.
size_t busy_holds();
void timer_task_main(void*);

}  // namespace kernel_detail
