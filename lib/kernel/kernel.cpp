// The kernel's core: scheduling, the clock, interrupts and tasks.
// Kernel objects are in kernel_objects.cpp, the timer task in kernel_timers.cpp.
#include "kernel_internal.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace kernel_detail {

// Runs every task on a host thread of its own, yet lets just one of them proceed at a time:
// k.current names it, and the rest sleep on their condition variables. Shared state sits in this
// one object under its mutex. Most blocking or waking calls take the lock and pass through
// enter(), which runs due clock entries, delivers pending interrupts and gives way to a more
// urgent task. Calls that block put the task on a list or the timeline and then call schedule().
// When nothing is ready, the idle task moves virtual time on or sleeps. A program calls
// kernel_init, creates tasks and starts the scheduler; a controlling thread may then steer the run
// with the kernel_run functions.
Kernel& kernel() {
  // Never destroyed: parked host threads of earlier runs still wait on it.
  static Kernel* instance = new Kernel;
  return *instance;
}

// Null on host threads that are not kernel tasks, such as the one that calls kernel_init or steers
// the run.
thread_local KernelTask* t_self = nullptr;
// Counted per thread because a handler runs on whichever thread reached the interrupt point, not
// on a thread of its own.
thread_local int t_isr_depth = 0;
thread_local HostTask* t_host = nullptr;
thread_local bool t_lock_held = false;
thread_local bool t_reset_context = false;
thread_local int t_clock_callbacks = 0;

[[noreturn]] void fail(const char* file, int line) {
  // The mutex is given up first so that the hook can call kernel functions without deadlocking on
  // it. If the hook returns, the process still ends in abort().
  if (t_lock_held) {
    t_lock_held = false;
    kernel().m.unlock();  // the caller's Lock never unwinds: we do not return
  }
  KernelAssertHook hook = kernel().assert_hook;
  if (hook != nullptr) {
    hook(file, line);
  }
  std::fprintf(stderr, "kernel check failed at %s:%d\n", file, line);
  std::abort();
}

// ---- Lists ------------------------------------------------------------------

void list_push_back(KernelTaskList* list, KernelTask* task) {
  // The links live inside the task, so it can be on one list at a time; list_owner is null exactly
  // while it is on none.
  KCHECK(task->list_owner == nullptr);
  task->list_prev = list->tail;
  task->list_next = nullptr;
  if (list->tail != nullptr) {
    list->tail->list_next = task;
  } else {
    list->head = task;
  }
  list->tail = task;
  task->list_owner = list;
}

void list_push_front(KernelTaskList* list, KernelTask* task) {
  KCHECK(task->list_owner == nullptr);
  task->list_next = list->head;
  task->list_prev = nullptr;
  if (list->head != nullptr) {
    list->head->list_prev = task;
  } else {
    list->tail = task;
  }
  list->head = task;
  task->list_owner = list;
}

// Most urgent first; among equals, in order of arrival.
void list_insert_by_priority(KernelTaskList* list, KernelTask* task) {
  KernelTask* after = list->tail;
  // The walk starts at the tail and stops at the first task that is not less urgent, which keeps
  // arrival order among equals. With 5, 3, 3 queued, a new 3 stops at once and goes last, while a
  // 4 passes both 3s and lands behind the 5.
  while (after != nullptr && after->priority < task->priority) {
    after = after->list_prev;
  }
  if (after == nullptr) {
    list_push_front(list, task);
    return;
  }
  task->list_prev = after;
  task->list_next = after->list_next;
  if (after->list_next != nullptr) {
    after->list_next->list_prev = task;
  } else {
    list->tail = task;
  }
  after->list_next = task;
  task->list_owner = list;
}

void list_remove(KernelTask* task) {
  KernelTaskList* list = task->list_owner;
  // A task on no list is left alone, so make_ready and kernel_task_delete can call this without
  // knowing what the task was waiting for.
  if (list == nullptr) {
    return;
  }
  if (task->list_prev != nullptr) {
    task->list_prev->list_next = task->list_next;
  } else {
    list->head = task->list_next;
  }
  if (task->list_next != nullptr) {
    task->list_next->list_prev = task->list_prev;
  } else {
    list->tail = task->list_prev;
  }
  task->list_next = task->list_prev = nullptr;
  task->list_owner = nullptr;
}

// ---- Clock --------------------------------------------------------------------

uint64_t now_ns() {
  Kernel& k = kernel();
  // Virtual time stands still while tasks compute; it moves when the idle task has nothing to run
  // or when kernel_clock_consume adds to it.
  if (k.config.virtual_time) {
    return k.virtual_now;
  }
  auto elapsed = std::chrono::steady_clock::now() - k.base;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

uint64_t now_tick() { return now_ns() / kNsPerTick; }

uint64_t deadline_for(KernelTick timeout) {
  if (timeout == kKernelWaitForever) {
    return kNoDeadline;
  }
  // The current tick is rounded down, so a wait can be up to one tick shorter than asked. At 10.7
  // ticks a timeout of 3 gives deadline 13, which is 2.3 ticks away.
  return now_tick() + timeout;
}

KernelTick remaining(uint64_t deadline) {
  if (deadline == kNoDeadline) {
    return kKernelWaitForever;
  }
  uint64_t tick = now_tick();
  // A deadline that has been reached or passed gives 0, since the unsigned subtraction would
  // otherwise wrap to a huge wait.
  return deadline > tick ? static_cast<KernelTick>(deadline - tick) : 0;
}

static void add_timeout(KernelTask* task, uint64_t deadline_tick) {
  Kernel& k = kernel();
  task->has_timeout = true;
  task->timeout_time = deadline_tick * kNsPerTick;
  // The sequence number makes the key unique and lets entries with the same time fire in the order
  // they were added. Clock callbacks draw from the same counter. The task keeps both halves of the
  // key because cancel_timeout needs them to find the entry.
  task->timeout_seq = ++k.seq;
  k.timeline.emplace(std::make_pair(task->timeout_time, task->timeout_seq), Timed{task, nullptr, nullptr});
}

static void cancel_timeout(KernelTask* task) {
  if (task->has_timeout) {
    kernel().timeline.erase(std::make_pair(task->timeout_time, task->timeout_seq));
    task->has_timeout = false;
  }
}

// The idle task waits for outside events; anything that may give it work
// takes it out of the waiting state first, so a controller never mistakes a
// busy system for a quiet one.
static void poke_idle() {
  Kernel& k = kernel();
  k.idle_waiting = false;
  k.idle_cv.notify_all();
}

// Runs every timed entry that is due.
void process_due(Lock& lock) {
  Kernel& k = kernel();
  while (!k.timeline.empty()) {
    auto it = k.timeline.begin();
    // The first entry is looked up afresh on each round, because a callback runs without the lock
    // and may add or cancel entries.
    if (it->first.first > now_ns()) {
      return;
    }
    Timed entry = it->second;
    uint64_t id = it->first.second;
    k.timeline.erase(it);
    if (entry.task != nullptr) {
      // The entry has already left the timeline, so the flag is cleared before make_ready calls
      // cancel_timeout.
      entry.task->has_timeout = false;
      make_ready(entry.task, kWakeTimeout);
    } else {
      // The id is forgotten before the callback runs, so cancelling it from then on does nothing.
      k.callback_ids.erase(id);
      // The callback runs unlocked so that it can call kernel functions. The counter around it
      // makes kernel_host_context report kernel code for that time.
      lock.unlock();
      ++t_clock_callbacks;
      entry.callback(entry.context);
      --t_clock_callbacks;
      lock.lock();
    }
  }
}

// ---- Scheduling ---------------------------------------------------------------

static HostTask* host_of(KernelTask* task) { return static_cast<HostTask*>(task->host); }

// True just on the thread of the running task, outside handlers. A task thread that has lost its
// turn, or one from an ended run, does not qualify.
bool in_task_context() {
  Kernel& k = kernel();
  return t_isr_depth == 0 && t_self != nullptr && k.current == t_self && k.started;
}

bool in_main_context() { return t_isr_depth == 0 && t_self == nullptr && !kernel().started; }

bool masked() {
  Kernel& k = kernel();
  return k.primask || k.basepri != 0;
}

// Takes the task off both its waiting list and the timeline, so an event and a timeout cannot both
// wake it. The reason is what block_current later turns into its result. No switch happens here;
// callers follow up with preempt_if_needed where one is allowed.
void make_ready(KernelTask* task, uint8_t reason) {
  Kernel& k = kernel();
  list_remove(task);
  cancel_timeout(task);
  task->wake_reason = reason;
  task->state = KernelTaskStateReady;
  list_push_back(&k.ready[task->priority], task);
}

// A larger number is more urgent, so the search runs downwards. The task found stays on its list;
// the caller removes it.
static KernelTask* best_ready() {
  Kernel& k = kernel();
  for (int p = kKernelMaxPriority; p >= 0; --p) {
    if (k.ready[p].head != nullptr) {
      return k.ready[p].head;
    }
  }
  return nullptr;
}

// The wait gives up the mutex, so a thread left over from an ended run or a deleted task holds
// nobody back while it sleeps for good.
static void park_forever(Lock& lock) {
  std::condition_variable never;
  never.wait(lock.native(), [] { return false; });
  __builtin_unreachable();
}

// Waits in the calling host thread until the scheduler names `self` again.
static void wait_for_turn(Lock& lock, KernelTask* self) {
  Kernel& k = kernel();
  HostTask* host = t_host;
  // The generation is noted on entry. Once kernel_init or kernel_shutdown raises the kernel's
  // count, the condition below can never hold again and the thread stays asleep, even if its task
  // block is reused.
  uint64_t generation = host->generation;
  // The condition is tested before sleeping, so a turn handed over before this thread got here is
  // not lost.
  host->cv.wait(lock.native(), [&] { return generation == k.generation && (k.current == self || host->exit); });
  // kernel_task_delete only sets the flag. The thread frees its own HostTask, because it is still
  // waiting on the condition variable inside it.
  if (host->exit) {
    lock.unlock();
    delete host;
    t_self = nullptr;  // what the thread's end allocates is the host's
    pthread_exit(nullptr);
  }
}

// Hands the processor to the most urgent ready task. The caller (the current
// task) has already put itself where it belongs.
void schedule(Lock& lock) {
  Kernel& k = kernel();
  KernelTask* self = k.current;
  KernelTask* next = best_ready();
  // The idle task makes this hold: it waits for outside events while still current, and queues
  // itself as ready before it gives up the processor.
  KCHECK(next != nullptr);
  list_remove(next);
  uint64_t now = now_ns();
  if (self != nullptr) {
    self->runtime_ns += now - self->switched_in_ns;
  }
  next->state = KernelTaskStateRunning;
  next->switched_in_ns = now;
  // The same task may be picked again, for instance after a yield with no other task of its
  // priority ready. It then goes on without any thread switch.
  if (next == self) {
    return;
  }
  k.current = next;
  host_of(next)->cv.notify_one();
  if (self != nullptr && t_self == self) {
    // Returns when the scheduler next picks this task, so whatever follows a schedule() call runs
    // in a later turn and must read shared state again.
    wait_for_turn(lock, self);
  }
}

static bool may_switch() {
  Kernel& k = kernel();
  return in_task_context() && !masked() && k.suspend_depth == 0;
}

void preempt_if_needed(Lock& lock) {
  Kernel& k = kernel();
  if (!may_switch()) {
    return;
  }
  KernelTask* self = k.current;
  // A yield that was asked for while switching was forbidden is made up here. The task goes to the
  // tail, so that its equals run first.
  if (k.yield_pending) {
    k.yield_pending = false;
    self->state = KernelTaskStateReady;
    list_push_back(&k.ready[self->priority], self);
    schedule(lock);
    return;
  }
  KernelTask* best = best_ready();
  // Only a strictly more urgent task preempts. The running one goes to the front of its list and
  // keeps its turn: if A and B have priority 2 and a 5 interrupts A, A resumes before B.
  if (best != nullptr && best->priority > self->priority) {
    self->state = KernelTaskStateReady;
    list_push_front(&k.ready[self->priority], self);
    schedule(lock);
  }
}

bool block_current(Lock& lock, KernelTaskList* list, uint64_t deadline_tick) {
  Kernel& k = kernel();
  // Blocking with interrupts masked, in a handler or with the scheduler suspended fails this
  // check, since no other task could take over.
  KCHECK(may_switch());
  KernelTask* self = k.current;
  self->state = KernelTaskStateBlocked;
  self->wake_reason = kWakeNone;
  if (list != nullptr) {
    list_insert_by_priority(list, self);
  }
  if (deadline_tick != kNoDeadline) {
    add_timeout(self, deadline_tick);
  }
  schedule(lock);
  // True means the task was woken by an event, false that its deadline passed. Waiting on no list
  // is allowed; a delay does so and ends by timeout.
  return self->wake_reason == kWakeEvent;
}

// Picks the most urgent deliverable interrupt, or none.
static bool next_interrupt(uint32_t* exception, Kernel::Pending* out) {
  Kernel& k = kernel();
  if (k.primask) {
    return false;
  }
  auto best = k.pending.end();
  for (auto it = k.pending.begin(); it != k.pending.end(); ++it) {
    // For interrupts a smaller number is more urgent, the reverse of task priorities. With basepri
    // 5, priorities 5 and 7 are held back and 4 is delivered; basepri 0 holds back none.
    if (k.basepri != 0 && it->second.priority >= k.basepri) {
      continue;
    }
    if (best == k.pending.end() || it->second.priority < best->second.priority) {
      best = it;
    }
  }
  if (best == k.pending.end()) {
    return false;
  }
  *exception = best->first;
  *out = best->second;
  // Removed before the handler runs, so the handler can pend the same exception again for another
  // round.
  k.pending.erase(best);
  return true;
}

void deliver_interrupts(Lock& lock) {
  Kernel& k = kernel();
  // Handlers do not nest. An interrupt pended during a handler waits until that handler returns
  // and the loop below picks the next.
  if (t_isr_depth != 0) {
    return;
  }
  uint32_t exception = 0;
  Kernel::Pending pending{};
  while (next_interrupt(&exception, &pending)) {
    k.active_exception = exception;
    ++t_isr_depth;
    // Handlers call kernel functions that take the lock themselves, so it is dropped here. The
    // raised depth keeps those calls from switching tasks.
    lock.unlock();
    pending.handler(pending.context);
    lock.lock();
    --t_isr_depth;
    k.active_exception = 0;
  }
}

static void sample_stack() {
  if (t_self != nullptr) {
    auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // Assumes a stack that grows downwards. The depth is sampled only at kernel calls, so deeper
    // use between two calls goes unseen.
    if (sp < t_self->stack_low_host) {
      t_self->stack_low_host = sp;
    }
  }
}

void interrupt_point(Lock& lock) {
  // Threads that are not the running task, handlers, and outside threads after the start do
  // nothing here.
  if (!in_task_context() && !in_main_context()) {
    return;
  }
  // The order matters: clock callbacks may pend interrupts, and handlers may wake tasks, so the
  // switch comes last and sees the result of both. Due entries run even while interrupts are
  // masked.
  process_due(lock);
  if (!masked()) {
    deliver_interrupts(lock);
  }
  preempt_if_needed(lock);
}

void enter(Lock& lock) {
  Kernel& k = kernel();
  if (t_self != nullptr && t_isr_depth == 0) {
    HostTask* host = t_host;
    // A task thread that was deleted or belongs to an earlier run stops here before it can touch
    // the state of the present one.
    if (host->exit || host->generation != k.generation) {
      park_forever(lock);
    }
    sample_stack();
  }
  interrupt_point(lock);
}

// ---- Tasks --------------------------------------------------------------------

static size_t host_stack_bytes() {
#ifdef TAVO_SANITIZE
  return size_t{8} << 20;
#else
  return size_t{2} << 20;
#endif
}

static void* host_entry(void* argument) {
  t_host = static_cast<HostTask*>(argument);
  KernelTask* task = t_host->task;
  Kernel& k = kernel();
  t_self = task;
  Lock lock(k.m);
  // The baseline for kernel_task_stack_high_water. It is taken before the body runs, and a value
  // of zero means that the thread has not begun yet.
  task->stack_top_host = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  task->stack_low_host = task->stack_top_host;
  // The thread may start long before its task is chosen, so it waits here for the first turn.
  wait_for_turn(lock, task);
  interrupt_point(lock);
  lock.unlock();
  task->function(task->argument);
  // A task body must not return; delete it like the kernel we stand in for
  // would assert.
  fail(__FILE__, __LINE__);
}

static void link_all(KernelTask* task) {
  Kernel& k = kernel();
  task->all_prev = nullptr;
  // New tasks go to the head, so a snapshot lists the newest first.
  task->all_next = k.all_head;
  if (k.all_head != nullptr) {
    k.all_head->all_prev = task;
  }
  k.all_head = task;
  ++k.task_count;
}

static void unlink_all(KernelTask* task) {
  Kernel& k = kernel();
  if (task->all_prev != nullptr) {
    task->all_prev->all_next = task->all_next;
  } else if (k.all_head == task) {
    k.all_head = task->all_next;
  }
  if (task->all_next != nullptr) {
    task->all_next->all_prev = task->all_prev;
  }
  task->all_next = task->all_prev = nullptr;
  --k.task_count;
}

}  // namespace kernel_detail

using namespace kernel_detail;

KernelTask* kernel_task_create_static(KernelTask* tcb, const char* name, uint32_t stack_words,
                                      void* argument, uint8_t priority, void* stack,
                                      KernelTaskFunction function) {
  Kernel& k = kernel();
  KCHECK(tcb != nullptr && function != nullptr && priority <= kKernelMaxPriority);
  Lock lock(k.m);
  KCHECK(t_isr_depth == 0);
  // The whole block is wiped, its list links included, so the memory must not belong to a task
  // that is still alive.
  std::memset(static_cast<void*>(tcb), 0, sizeof(*tcb));
  tcb->magic = kMagicTask;
  if (name != nullptr) {
    // The wiped buffer supplies the final zero; longer names are cut to kKernelNameLength - 1
    // characters.
    std::strncpy(tcb->name, name, kKernelNameLength - 1);
  }
  tcb->priority = tcb->base_priority = priority;
  tcb->stack_words = stack_words;
  tcb->stack = stack;
  tcb->function = function;
  tcb->argument = argument;
  // kernel_init does not reset this counter, so numbers keep rising from one run to the next.
  tcb->number = ++k.next_number;
  auto* host = new HostTask;
  host->task = tcb;
  host->generation = k.generation;
  tcb->host = host;
  link_all(tcb);
  tcb->state = KernelTaskStateReady;
  list_push_back(&k.ready[priority], tcb);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The thread gets a fixed host stack. The caller's stack memory and stack_words are recorded
  // here but do not size it.
  pthread_attr_setstacksize(&attr, host_stack_bytes());
  // Nobody joins these threads; a deleted task's thread ends itself in wait_for_turn.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, host_entry, host);
  pthread_attr_destroy(&attr);
  KCHECK(rc == 0);
  // Once the scheduler runs, a new task more urgent than its creator gets its first turn before
  // this function returns.
  interrupt_point(lock);
  return tcb;
}

void kernel_task_delete(KernelTask* task) {
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  if (task == nullptr) {
    task = k.current;
  }
  KCHECK(task != nullptr && task->magic == kMagicTask && task->state != KernelTaskStateDeleted);
  list_remove(task);
  cancel_timeout(task);
  unlink_all(task);
  task->state = KernelTaskStateDeleted;
  HostTask* host = host_of(task);
  // Must be set before the switch or the notification below, as it is what lets the sleeping
  // thread leave wait_for_turn without being current.
  host->exit = true;
  if (task == k.current && t_self == task) {
    KCHECK(may_switch());
    schedule(lock);  // never comes back: the turn ends in pthread_exit
  }
  task->host = nullptr;
  host->cv.notify_one();
  preempt_if_needed(lock);
}

KernelTask* kernel_task_current() {
  Kernel& k = kernel();
  Lock lock(k.m);
  if (!k.started) {
    return nullptr;
  }
  // In a handler this is the interrupted task. After the start, a thread that is not the running
  // task gets null.
  if (t_isr_depth != 0) {
    return k.current;
  }
  return t_self == k.current ? t_self : nullptr;
}

void kernel_task_yield() {
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  KCHECK(in_task_context());
  // With interrupts masked or the scheduler suspended, the wish is only noted, and
  // preempt_if_needed carries it out once switching is allowed.
  if (!may_switch()) {
    k.yield_pending = true;
    return;
  }
  KernelTask* self = k.current;
  self->state = KernelTaskStateReady;
  list_push_back(&k.ready[self->priority], self);
  schedule(lock);
}

void kernel_task_delay(KernelTick ticks) {
  if (ticks == 0) {
    kernel_task_yield();
    return;
  }
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  block_current(lock, nullptr, deadline_for(ticks));
}

void kernel_task_suspend(KernelTask* task) {
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  if (task == nullptr || task == k.current) {
    KCHECK(in_task_context());
    task = k.current;
    // The task is put on no list and gets no timeout, so it stays away until kernel_task_resume.
    task->state = KernelTaskStateSuspended;
    KCHECK(may_switch());
    schedule(lock);
    return;
  }
  KCHECK(task->magic == kMagicTask && task->state != KernelTaskStateDeleted);
  list_remove(task);
  cancel_timeout(task);
  task->state = KernelTaskStateSuspended;
}

void kernel_task_resume(KernelTask* task) {
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  KCHECK(task != nullptr && task->magic == kMagicTask);
  // Suspensions are not counted: one resume undoes any number of them, and resuming a task that is
  // not suspended does nothing.
  if (task->state == KernelTaskStateSuspended) {
    make_ready(task, kWakeEvent);
    preempt_if_needed(lock);
  }
}

uint8_t kernel_task_priority_get(const KernelTask* task) {
  Kernel& k = kernel();
  Lock lock(k.m);
  if (task == nullptr) {
    task = k.current;
  }
  KCHECK(task != nullptr);
  // Reports the base priority, not one inherited for the moment.
  return task->base_priority;
}

void kernel_detail::set_effective_priority(KernelTask* task, uint8_t priority) {
  Kernel& k = kernel();
  if (task->priority == priority) {
    return;
  }
  // Noted before list_remove clears it, since a waiting task must go back into the same list at
  // its new place. A ready task moves to the tail of another list instead, and a running one is on
  // none.
  KernelTaskList* list = task->list_owner;
  task->priority = priority;
  if (list == nullptr) {
    return;
  }
  list_remove(task);
  if (task->state == KernelTaskStateReady) {
    list_push_back(&k.ready[priority], task);
  } else {
    list_insert_by_priority(list, task);
  }
}

void kernel_task_priority_set(KernelTask* task, uint8_t priority) {
  Kernel& k = kernel();
  KCHECK(priority <= kKernelMaxPriority);
  Lock lock(k.m);
  enter(lock);
  if (task == nullptr) {
    task = k.current;
  }
  KCHECK(task != nullptr && task->magic == kMagicTask);
  // An inherited priority stays until the mutexes are given back.
  bool inherited = task->priority > task->base_priority;
  task->base_priority = priority;
  // With base 2 and inherited 5, setting 3 changes only the base, while setting 7 also raises the
  // effective priority at once.
  if (!inherited || priority > task->priority) {
    set_effective_priority(task, priority);
  }
  preempt_if_needed(lock);
}

const char* kernel_task_name(const KernelTask* task) {
  if (task == nullptr) {
    task = kernel_task_current();
  }
  return task != nullptr ? task->name : nullptr;
}

KernelTaskState kernel_task_state(const KernelTask* task) {
  if (task == nullptr || (task->magic != kMagicTask)) {
    return KernelTaskStateInvalid;
  }
  return task->state;
}

void* kernel_task_tls_get(const KernelTask* task, size_t index) {
  if (task == nullptr) {
    task = kernel_task_current();
  }
  KCHECK(task != nullptr && index < kKernelTlsSlots);
  return task->tls[index];
}

void kernel_task_tls_set(KernelTask* task, size_t index, void* value) {
  if (task == nullptr) {
    task = kernel_task_current();
  }
  KCHECK(task != nullptr && index < kKernelTlsSlots);
  task->tls[index] = value;
}

static uint32_t high_water(const KernelTask* task) {
  if (task->stack_top_host == 0) {
    return task->stack_words;
  }
  // Host code is 64-bit: count half of what the host stack used.
  uint64_t used = (task->stack_top_host - task->stack_low_host) / 2;
  uint64_t bytes = uint64_t{task->stack_words} * 4;
  // For example, 128 words are 512 bytes. If the host stack used 600 bytes, 300 are counted, and
  // (512 - 300) / 4 leaves 53 words.
  return used >= bytes ? 0 : static_cast<uint32_t>((bytes - used) / 4);
}

uint32_t kernel_task_stack_high_water(const KernelTask* task) {
  Kernel& k = kernel();
  Lock lock(k.m);
  if (task == nullptr) {
    // Null means the calling thread's own task, whose depth is sampled first to bring the figure
    // up to date.
    task = t_self;
    sample_stack();
  }
  KCHECK(task != nullptr);
  return high_water(task);
}

size_t kernel_task_count() {
  Kernel& k = kernel();
  Lock lock(k.m);
  return k.task_count;
}

size_t kernel_task_snapshot(KernelTaskSnapshot* out, size_t capacity, uint64_t* total_runtime_us) {
  Kernel& k = kernel();
  Lock lock(k.m);
  sample_stack();
  uint64_t now = now_ns();
  size_t n = 0;
  for (KernelTask* t = k.all_head; t != nullptr; t = t->all_next, ++n) {
    // Counting goes on when the array is full, so the result is the number of tasks and may exceed
    // capacity. Only the first capacity entries are written.
    if (n >= capacity) {
      continue;
    }
    uint64_t runtime = t->runtime_ns;
    if (t == k.current && k.started) {
      // The turn in progress is not in runtime_ns yet, because schedule() adds it when the task is
      // switched out.
      runtime += now - t->switched_in_ns;
    }
    out[n] = KernelTaskSnapshot{t, t->name, t->number, t->priority, t->base_priority, t->state,
                                runtime / 1000, t->stack, t->stack_words, high_water(t)};
  }
  if (total_runtime_us != nullptr) {
    *total_runtime_us = now / 1000;
  }
  return n;
}

// ---- Notifications --------------------------------------------------------------

enum : uint8_t { kNotifyIdle, kNotifyWaiting, kNotifyReceived };

static bool notify_locked(KernelTask* task, size_t index, uint32_t value, KernelNotifyAction action,
                          uint32_t* previous) {
  KCHECK(task != nullptr && task->magic == kMagicTask && index < kKernelNotifyIndices);
  uint32_t& slot = task->notify_value[index];
  // The caller gets the value from before the action, even when a refused overwrite returns false
  // below.
  if (previous != nullptr) {
    *previous = slot;
  }
  uint8_t old_state = task->notify_state[index];
  switch (action) {
    case KernelNotifyNoAction:
      break;
    case KernelNotifySetBits:
      slot |= value;
      break;
    case KernelNotifyIncrement:
      ++slot;
      break;
    case KernelNotifyOverwrite:
      slot = value;
      break;
    case KernelNotifyNoOverwrite:
      if (old_state == kNotifyReceived) {
        return false;
      }
      slot = value;
      break;
  }
  // Set for every action that gets this far, KernelNotifyNoAction included, so a waiter wakes even
  // if the value did not change.
  task->notify_state[index] = kNotifyReceived;
  // The task wakes only if it is blocked on this very slot. If it waits on slot 1, a notification
  // to slot 0 is just recorded.
  if (old_state == kNotifyWaiting && task->state == KernelTaskStateBlocked &&
      task->notify_waiting_index == index) {
    make_ready(task, kWakeEvent);
  }
  return true;
}

bool kernel_task_notify(KernelTask* task, size_t index, uint32_t value, KernelNotifyAction action,
                        uint32_t* previous) {
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  bool ok = notify_locked(task, index, value, action, previous);
  preempt_if_needed(lock);
  return ok;
}

static bool woke_higher(const KernelTask* task) {
  Kernel& k = kernel();
  return task->state == KernelTaskStateReady && k.current != nullptr &&
         task->priority > k.current->priority;
}

bool kernel_task_notify_from_isr(KernelTask* task, size_t index, uint32_t value,
                                 KernelNotifyAction action, uint32_t* previous, bool* woken) {
  Kernel& k = kernel();
  Lock lock(k.m);
  bool ok = notify_locked(task, index, value, action, previous);
  // The flag is only ever raised, so a handler can pass the same variable to several calls, but
  // must set it to false beforehand.
  if (woken != nullptr && woke_higher(task)) {
    *woken = true;
  }
  return ok;
}

bool kernel_task_notify_wait(size_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                             uint32_t* value, KernelTick timeout) {
  Kernel& k = kernel();
  KCHECK(index < kKernelNotifyIndices);
  Lock lock(k.m);
  enter(lock);
  KCHECK(in_task_context());
  KernelTask* self = k.current;
  // A notification that came earlier is taken at once, and clear_on_entry is then not applied.
  if (self->notify_state[index] != kNotifyReceived) {
    self->notify_value[index] &= ~clear_on_entry;
    if (timeout != 0) {
      self->notify_state[index] = kNotifyWaiting;
      self->notify_waiting_index = static_cast<uint8_t>(index);
      block_current(lock, nullptr, deadline_for(timeout));
    }
  }
  if (value != nullptr) {
    *value = self->notify_value[index];
  }
  bool received = self->notify_state[index] == kNotifyReceived;
  if (received) {
    self->notify_value[index] &= ~clear_on_exit;
  }
  // Also reset after a timeout, so that a later notification does not take the task for a waiter
  // on this slot.
  self->notify_state[index] = kNotifyIdle;
  return received;
}

uint32_t kernel_task_notify_take(size_t index, bool clear, KernelTick timeout) {
  Kernel& k = kernel();
  KCHECK(index < kKernelNotifyIndices);
  Lock lock(k.m);
  enter(lock);
  KCHECK(in_task_context());
  KernelTask* self = k.current;
  // Goes by the value, not by the received state as kernel_task_notify_wait does.
  if (self->notify_value[index] == 0 && timeout != 0) {
    self->notify_state[index] = kNotifyWaiting;
    self->notify_waiting_index = static_cast<uint8_t>(index);
    block_current(lock, nullptr, deadline_for(timeout));
  }
  uint32_t value = self->notify_value[index];
  if (value != 0) {
    // The result is the value before the change: from 3 the caller gets 3, and 2 stays behind, or
    // 0 with clear set. A result of 0 means that nothing came in time.
    self->notify_value[index] = clear ? 0 : value - 1;
  }
  self->notify_state[index] = kNotifyIdle;
  return value;
}

bool kernel_task_notify_state_clear(KernelTask* task, size_t index) {
  Kernel& k = kernel();
  KCHECK(index < kKernelNotifyIndices);
  Lock lock(k.m);
  if (task == nullptr) {
    task = k.current;
  }
  KCHECK(task != nullptr);
  // Only the state is dropped; the notification value stays as it is.
  if (task->notify_state[index] == kNotifyReceived) {
    task->notify_state[index] = kNotifyIdle;
    return true;
  }
  return false;
}

uint32_t kernel_task_notify_value_clear(KernelTask* task, size_t index, uint32_t bits) {
  Kernel& k = kernel();
  KCHECK(index < kKernelNotifyIndices);
  Lock lock(k.m);
  if (task == nullptr) {
    task = k.current;
  }
  KCHECK(task != nullptr);
  uint32_t before = task->notify_value[index];
  task->notify_value[index] &= ~bits;
  return before;
}

// ---- Critical sections and interrupts ------------------------------------------

void kernel_critical_enter() {
  Kernel& k = kernel();
  Lock lock(k.m);
  KCHECK(t_isr_depth == 0);
  // Each task counts its own nesting. Before the start, and on threads that are no task, one
  // shared counter serves instead.
  uint32_t& nesting = t_self != nullptr && k.started ? t_self->critical_nesting : k.main_critical_nesting;
  if (nesting++ == 0) {
    k.basepri = kKernelMaxSyscallPriority;
  }
}

void kernel_critical_exit() {
  Kernel& k = kernel();
  Lock lock(k.m);
  KCHECK(t_isr_depth == 0);
  uint32_t& nesting = t_self != nullptr && k.started ? t_self->critical_nesting : k.main_critical_nesting;
  KCHECK(nesting > 0);
  if (--nesting == 0) {
    k.basepri = 0;
    // Interrupts and wake-ups held back during the section take effect here, when the outermost
    // exit has lifted the mask.
    interrupt_point(lock);
  }
}

uint32_t kernel_interrupt_mask_raise() {
  Kernel& k = kernel();
  Lock lock(k.m);
  uint32_t previous = k.basepri;
  k.basepri = kKernelMaxSyscallPriority;
  // The caller hands this back to kernel_interrupt_mask_restore. Nested pairs must restore in
  // reverse order, so that an inner one leaves the outer mask in place.
  return previous;
}

void kernel_interrupt_mask_restore(uint32_t previous) {
  Kernel& k = kernel();
  Lock lock(k.m);
  k.basepri = previous;
  if (!masked()) {
    interrupt_point(lock);
  }
}

void kernel_interrupts_disable() {
  Kernel& k = kernel();
  Lock lock(k.m);
  k.primask = true;
}

void kernel_interrupts_enable() {
  Kernel& k = kernel();
  Lock lock(k.m);
  k.primask = false;
  if (!masked()) {
    interrupt_point(lock);
  }
}

bool kernel_in_interrupt() { return t_isr_depth != 0; }

KernelHostContext kernel_host_context() {
  // An interrupt taken inside a clock callback is firmware again.
  if (t_lock_held || (t_clock_callbacks != 0 && t_isr_depth == 0)) {
    return KernelHostContextKernel;
  }
  // The condition covers both tests before the question mark: a task's thread, or one that has
  // entered the reset context, counts as firmware.
  return t_self != nullptr || t_reset_context ? KernelHostContextFirmware : KernelHostContextHost;
}

void kernel_reset_context_enter() { t_reset_context = t_self == nullptr; }

uint32_t kernel_active_exception() {
  Kernel& k = kernel();
  Lock lock(k.m);
  return t_isr_depth != 0 ? k.active_exception : 0;
}

bool kernel_interrupts_masked() {
  Kernel& k = kernel();
  Lock lock(k.m);
  return masked();
}

void kernel_yield_from_isr(bool woken) {
  // The switch happens when the handler returns: the interrupted task meets
  // an interrupt point there and yields to anything more urgent.
  (void)woken;
}

void kernel_interrupt_pend(uint32_t exception_number, uint8_t priority,
                           KernelInterruptHandler handler, void* context) {
  Kernel& k = kernel();
  // Zero is kept out because kernel_active_exception returns it for no interrupt.
  KCHECK(handler != nullptr && exception_number != 0);
  Lock lock(k.m);
  // An exception that is already pending keeps its first entry, so pending it twice before
  // delivery runs the handler once. Nothing runs here; the handler waits for an interrupt point.
  k.pending.try_emplace(exception_number, Kernel::Pending{priority, handler, context});
  poke_idle();
}

void kernel_interrupt_clear_pending(uint32_t exception_number) {
  Kernel& k = kernel();
  Lock lock(k.m);
  k.pending.erase(exception_number);
}

// ---- Clock API ----------------------------------------------------------------

KernelTick kernel_tick_count() {
  Kernel& k = kernel();
  Lock lock(k.m);
  return static_cast<KernelTick>(now_tick());
}

uint64_t kernel_clock_now_ns() {
  Kernel& k = kernel();
  Lock lock(k.m);
  return now_ns();
}

bool kernel_clock_is_virtual() { return kernel().config.virtual_time; }

uint64_t kernel_clock_schedule(uint64_t at_ns, KernelClockCallback callback, void* context) {
  Kernel& k = kernel();
  KCHECK(callback != nullptr);
  Lock lock(k.m);
  uint64_t id = ++k.seq;
  k.timeline.emplace(std::make_pair(at_ns, id), Timed{nullptr, callback, context});
  // Cancelling gets only the id, while the timeline is keyed by time and id, so the time is kept
  // here to rebuild the key.
  k.callback_ids.emplace(id, at_ns);
  poke_idle();
  return id;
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

void kernel_clock_consume(uint64_t ns) {
  Kernel& k = kernel();
  Lock lock(k.m);
  if (k.config.virtual_time) {
    k.virtual_now += ns;
  }
  // Within a handler only the time is added. Elsewhere, what has become due runs at once, and the
  // caller may lose the processor.
  if (t_isr_depth == 0) {
    enter(lock);
  }
}

// ---- Scheduler ------------------------------------------------------------------

KernelSchedulerState kernel_scheduler_state() {
  Kernel& k = kernel();
  Lock lock(k.m);
  if (!k.started) {
    return KernelSchedulerNotStarted;
  }
  return k.suspend_depth != 0 ? KernelSchedulerSuspended : KernelSchedulerRunning;
}

bool kernel_scheduler_running() { return kernel_scheduler_state() != KernelSchedulerNotStarted; }

void kernel_suspend_all() {
  Kernel& k = kernel();
  Lock lock(k.m);
  // Calls nest. Task switches are held back until the last kernel_resume_all, but interrupts are
  // still delivered.
  ++k.suspend_depth;
}

void kernel_resume_all() {
  Kernel& k = kernel();
  Lock lock(k.m);
  KCHECK(k.suspend_depth > 0);
  if (--k.suspend_depth == 0) {
    interrupt_point(lock);
  }
}

void kernel_set_idle_task_memory_hook(KernelTaskMemoryHook hook) { kernel().idle_memory = hook; }
void kernel_set_timer_task_memory_hook(KernelTaskMemoryHook hook) { kernel().timer_memory = hook; }
void kernel_set_assert_hook(KernelAssertHook hook) { kernel().assert_hook = hook; }

void kernel_init(const KernelConfig* config) {
  Kernel& k = kernel();
  Lock lock(k.m);
  KCHECK(t_self == nullptr);
  // Threads of the previous run are not stopped. The new number keeps them from getting a turn, so
  // the lists can simply be emptied below.
  ++k.generation;
  k.config = config != nullptr ? *config : KernelConfig{};
  k.started = false;
  k.shut_down = false;
  k.current = nullptr;
  for (auto& list : k.ready) {
    list = KernelTaskList{};
  }
  k.all_head = nullptr;
  k.task_count = 0;
  k.timeline.clear();
  k.callback_ids.clear();
  k.virtual_now = 0;
  k.base = std::chrono::steady_clock::now();
  k.pending.clear();
  k.basepri = 0;
  k.primask = false;
  k.active_exception = 0;
  k.suspend_depth = 0;
  k.main_critical_nesting = 0;
  k.yield_pending = false;
  k.limit_ns = 0;
  k.idle_waiting = false;
  k.idle = nullptr;
  // Both memory hooks are dropped, so they must be set after this call and before the start. The
  // assert hook is kept.
  k.idle_memory = nullptr;
  k.timer_memory = nullptr;
  lock.unlock();
  timers_init();
}

namespace kernel_detail {

// The idle task drives the clock: it runs interrupts and due entries, hands
// the processor to anything ready, and otherwise moves time on or waits.
static void idle_main(void*) {
  Kernel& k = kernel();
  Lock lock(k.m);
  KernelTask* self = t_self;
  uint64_t generation = t_host->generation;
  for (;;) {
    if (generation != k.generation) {
      park_forever(lock);
    }
    process_due(lock);
    deliver_interrupts(lock);
    // The idle task queues itself at priority 0 and goes on with this loop when nothing more
    // urgent is left.
    if (best_ready() != nullptr || k.yield_pending) {
      k.yield_pending = false;
      self->state = KernelTaskStateReady;
      list_push_back(&k.ready[0], self);
      schedule(lock);
      continue;
    }
    // Work above may have pended more while the lock was dropped, so look again before going to
    // sleep.
    if (!k.pending.empty() && !masked()) {
      continue;
    }
    uint64_t next = k.timeline.empty() ? kNoDeadline : k.timeline.begin()->first.first;
    if (k.config.virtual_time) {
      // In controlled mode the clock stops at the limit set by wait_quiet. Otherwise virtual time
      // jumps straight from one entry to the next.
      uint64_t limit = k.config.controlled ? k.limit_ns : kNoDeadline;
      if (next != kNoDeadline && next <= limit) {
        // An entry may lie in the past, and the clock must not go back: with now at 8 ms, an entry
        // for 5 ms leaves it at 8.
        k.virtual_now = std::max(k.virtual_now, next);
        continue;
      }
      // Nothing is due before the limit, so time moves right up to it; without this,
      // kernel_run_for would not see its target reached.
      if (limit != kNoDeadline && k.virtual_now < limit) {
        k.virtual_now = limit;
      }
      k.idle_waiting = true;
      // Tells a controller in wait_quiet that the system has come to rest.
      k.ctl_cv.notify_all();
      k.idle_cv.wait(lock.native());
    } else {
      k.idle_waiting = true;
      k.ctl_cv.notify_all();
      if (next == kNoDeadline) {
        k.idle_cv.wait(lock.native());
      } else {
        // Wakes for the next entry, or earlier if poke_idle signals. An early wake-up does no
        // harm, as the loop works everything out again.
        k.idle_cv.wait_until(lock.native(), k.base + std::chrono::nanoseconds(next));
      }
    }
    if (generation != k.generation) {
      park_forever(lock);  // a later run owns the shared state now
    }
    k.idle_waiting = false;
  }
}

static KernelTask g_idle_tcb;
static KernelTask g_timer_tcb;

static KernelTask* task_memory(KernelTaskMemoryHook hook, KernelTask* fallback, uint32_t words,
                               uint32_t* stack_words, void** stack) {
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
  {
    // The braces release the lock again, because kernel_task_create_static takes the same
    // non-recursive mutex.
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
  // Masks set before the start are dropped, so the first task begins with interrupts open.
  k.basepri = 0;
  k.primask = false;
  KernelTask* first = best_ready();
  list_remove(first);
  first->state = KernelTaskStateRunning;
  first->switched_in_ns = now_ns();
  k.current = first;
  host_of(first)->cv.notify_one();
}

}  // namespace kernel_detail

void kernel_scheduler_start() {
  Kernel& k = kernel();
  start_scheduler();
  Lock lock(k.m);
  uint64_t generation = k.generation;
  // If the run was shut down before this thread took the lock, shut_down is already set and the
  // wait ends at once.
  k.start_cv.wait(lock.native(), [&] { return k.generation != generation || k.shut_down; });
}

void kernel_scheduler_start_detached() { start_scheduler(); }

void kernel_shutdown() {
  Kernel& k = kernel();
  Lock lock(k.m);
  k.shut_down = true;
  ++k.generation;  // every task of this run now parks at its next turn
  k.started = false;
  k.current = nullptr;
  k.start_cv.notify_all();
  // The idle task may be asleep waiting for an event; woken, it sees the new generation and parks.
  k.idle_cv.notify_all();
}

// ---- Controller ----------------------------------------------------------------

static void wait_quiet(Lock& lock, uint64_t target_ns) {
  Kernel& k = kernel();
  KCHECK(t_self == nullptr && k.started);
  if (k.config.virtual_time) {
    // The limit only grows, so asking for an earlier time never takes back time already granted.
    if (k.config.controlled && target_ns > k.limit_ns) {
      k.limit_ns = target_ns;
    }
    // Also clears idle_waiting, so the wait below needs a fresh report from the idle task and not
    // one from before this call.
    poke_idle();
    k.ctl_cv.wait(lock.native(), [&] { return k.idle_waiting && now_ns() >= target_ns; });
  } else {
    auto when = k.base + std::chrono::nanoseconds(target_ns);
    k.ctl_cv.wait_until(lock.native(), when, [&] { return k.idle_waiting && now_ns() >= target_ns; });
    // At the target time tasks may still be busy, so this waits without a time limit until the
    // system rests.
    k.ctl_cv.wait(lock.native(), [&] { return k.idle_waiting; });
  }
}

void kernel_run_for(uint64_t ms) {
  Kernel& k = kernel();
  Lock lock(k.m);
  wait_quiet(lock, now_ns() + ms * kNsPerTick);
}

void kernel_run_until_idle() {
  Kernel& k = kernel();
  Lock lock(k.m);
  // The target is the present moment, so work that is already due finishes but the clock is not
  // asked to move on.
  wait_quiet(lock, now_ns());
}

bool kernel_run_until(bool (*condition)(void* context), void* context, uint64_t max_ms) {
  Kernel& k = kernel();
  Lock lock(k.m);
  uint64_t deadline = now_ns() + max_ms * kNsPerTick;
  wait_quiet(lock, now_ns());
  for (;;) {
    // The condition runs without the lock and may therefore call kernel functions. It is tested
    // before the deadline, so it runs at least once, even with max_ms 0.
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
        // Goes straight to the next entry, since nothing changes in between. At 10 ms with an
        // entry at 14 and a deadline of 100, the step ends at 14; an overdue entry gives a step to
        // now.
        step = std::min(step, std::max(now, k.timeline.begin()->first.first));
      }
    } else {
      // In real time the condition is tested about once per tick, as outside events may change it
      // at any moment.
      step = std::min(step, now + kNsPerTick);
    }
    wait_quiet(lock, step);
  }
}
