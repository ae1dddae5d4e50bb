// The scheduler: who runs, task lists, interrupt points, interrupts and
// critical sections.
#include "kernel_internal.h"

#include <bit>

namespace kernel_detail {

Kernel& kernel() {
  // Never destroyed: parked host threads of earlier runs still wait on it.
  static Kernel* instance = new Kernel;
  return *instance;
}

// Null on a host thread that runs no task; the context tests below rest on that.
thread_local KernelTask* t_self = nullptr;
// Above zero while run_handler has a handler running on this thread.
thread_local int t_isr_depth = 0;
thread_local HostTask* t_host = nullptr;
thread_local bool t_lock_held = false;
thread_local bool t_reset_context = false;
thread_local int t_clock_callbacks = 0;

// The lock is let go of first, so the hook runs without it. A hook that returns does not save the
// program: the message and abort follow.
[[noreturn]] void fail(const char* file, int line) {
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

// Keeps the ready mask true when `list` is one of the ready lists: the
// scheduler asks for the most urgent ready task at every kernel entry.
static void note_ready_list(const KernelTaskList* list) {
  Kernel& k = kernel();
  auto at = reinterpret_cast<uintptr_t>(list);
  auto first = reinterpret_cast<uintptr_t>(&k.ready[0]);
  // Lists of queues, semaphores and the like lie outside the ready array and need no mask bit. The
  // addresses are compared as integers because ordering pointers into unrelated objects has no
  // defined result.
  if (at < first || at > reinterpret_cast<uintptr_t>(&k.ready[kKernelMaxPriority])) {
    return;
  }
  // The index in the array is the priority: ready[3] lies three list sizes past the start and owns
  // bit 3, value 8. Priorities must therefore stay below 32.
  uint32_t bit = 1u << ((at - first) / sizeof(KernelTaskList));
  k.ready_mask = list->head != nullptr ? k.ready_mask | bit : k.ready_mask & ~bit;
}

void list_push_back(KernelTaskList* list, KernelTask* task) {
  // A task is on one list at a time, and list_owner tells which. Linking it twice would corrupt
  // both lists.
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
  note_ready_list(list);
}

// preempt_if_needed uses this for a task that was pushed aside, so it stays ahead of its equals.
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
  note_ready_list(list);
}

// Most urgent first; among equals, in order of arrival.
void list_insert_by_priority(KernelTaskList* list, KernelTask* task) {
  // The walk starts at the tail and stops at the first task at least as urgent. Inserting priority
  // 3 into 5, 3, 3, 1 passes the 1 and lands behind the second 3. An empty list, or a task more
  // urgent than all others, goes to the front.
  KernelTask* after = list->tail;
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
  note_ready_list(list);
}

void list_remove(KernelTask* task) {
  KernelTaskList* list = task->list_owner;
  // A task on no list is left alone, so callers need not test first.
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
  note_ready_list(list);
}

// ---- Scheduling ---------------------------------------------------------------

HostTask* host_of(KernelTask* task) { return static_cast<HostTask*>(task->host); }

bool in_task_context() {
  Kernel& k = kernel();
  // The caller must be the task that the scheduler counts as running, outside any handler, in a
  // started run.
  return t_isr_depth == 0 && t_self != nullptr && k.current == t_self && k.started;
}

bool in_main_context() { return t_isr_depth == 0 && t_self == nullptr && !kernel().started; }

bool masked() {
  Kernel& k = kernel();
  return k.primask || k.basepri != 0;
}

void make_ready(KernelTask* task, uint8_t reason) {
  Kernel& k = kernel();
  // The task has to leave its wait list first, as list_push_back refuses a linked task. The
  // timeout goes too, or it could fire for a wait that is already over.
  list_remove(task);
  cancel_timeout(task);
  // block_current reads this once the task runs again, to tell an event from a timeout.
  task->wake_reason = reason;
  task->state = KernelTaskStateReady;
  list_push_back(&k.ready[task->priority], task);
}

KernelTask* best_ready() {
  Kernel& k = kernel();
  if (k.ready_mask == 0) {
    return nullptr;
  }
  // The highest set bit is the most urgent level with a ready task: mask 0b1010 has bit width 4,
  // so ready[3] is used. Its head has waited longest or was pushed aside.
  return k.ready[std::bit_width(k.ready_mask) - 1].head;
}

// Hands the processor to the most urgent ready task. The caller (the current
// task) has already put itself where it belongs.
void schedule(Lock& lock) {
  Kernel& k = kernel();
  if (t_host != nullptr && t_host->generation != k.generation) {
    host_leave(lock);  // the run ended while the lock was down: nothing to hand on
  }
  KernelTask* self = k.current;
  KernelTask* next = best_ready();
  // Some task must be ready, even when the caller has just blocked.
  KCHECK(next != nullptr);
  // The running task is on no list; code that changes its state relies on this.
  list_remove(next);
  uint64_t now = now_ns();
  // The time is charged even if the same task goes on, because switched_in_ns restarts below and
  // nothing is then counted twice.
  if (self != nullptr) {
    self->runtime_ns += now - self->switched_in_ns;
  }
  next->state = KernelTaskStateRunning;
  next->switched_in_ns = now;
  // A task that yields with no equal or more urgent task ready gets itself back, and this does not
  // count as a switch.
  if (next == self) {
    return;
  }
  k.current = next;
  ++k.switches;
  if (next != k.idle) {
    watch_wake();
  }
  // Only the running task switches: it is on the processor's thread.
  KCHECK(self != nullptr && t_self == self);
  // The call comes back only when self is switched in again, so block_current can look at the wake
  // reason after schedule.
  hand_over(lock, host_of(next), self);
}

// Masks and a suspended scheduler both promise the caller that no other task runs. A yield made
// then is kept for later, while blocking fails the check.
bool may_switch() {
  Kernel& k = kernel();
  return in_task_context() && !masked() && k.suspend_depth == 0;
}

void preempt_if_needed(Lock& lock) {
  Kernel& k = kernel();
  if (!may_switch()) {
    return;
  }
  KernelTask* self = k.current;
  // A yield that had to be put off is made good here. The task goes to the tail, so its equals get
  // their turn first.
  if (k.yield_pending) {
    k.yield_pending = false;
    self->state = KernelTaskStateReady;
    list_push_back(&k.ready[self->priority], self);
    schedule(lock);
    return;
  }
  KernelTask* best = best_ready();
  // Only a strictly more urgent task preempts. The current one goes to the front of its level and
  // so goes on before its equals afterwards.
  if (best != nullptr && best->priority > self->priority) {
    self->state = KernelTaskStateReady;
    list_push_front(&k.ready[self->priority], self);
    schedule(lock);
  }
}

// Puts the current task to sleep on the list, on a timeout, on both or on neither. The result is
// true only for a wake by an event. Calling it while masked or suspended fails the check.
bool block_current(Lock& lock, KernelTaskList* list, uint64_t deadline_tick, Waiting waiting) {
  Kernel& k = kernel();
  KCHECK(may_switch());
  KernelTask* self = k.current;
  self->waiting_on = waiting.what;
  self->waiting_object = waiting.object;
  self->state = KernelTaskStateBlocked;
  // Clears the reason left by an earlier wait, which could otherwise be taken for this one's.
  self->wake_reason = kWakeNone;
  if (list != nullptr) {
    list_insert_by_priority(list, self);
  }
  if (deadline_tick != kNoDeadline) {
    add_timeout(self, deadline_tick);
  }
  schedule(lock);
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
    // A lower number is more urgent: with basepri 5, an interrupt of priority 5 waits and one of
    // priority 4 goes through. As interrupt_point delivers nothing while basepri is set, the test
    // matters there when a handler leaves the mask raised.
    if (k.basepri != 0 && it->second.priority >= k.basepri) {
      continue;
    }
    // With equal priorities the entry met first wins.
    if (best == k.pending.end() || it->second.priority < best->second.priority) {
      best = it;
    }
  }
  if (best == k.pending.end()) {
    return false;
  }
  *exception = best->first;
  *out = best->second;
  // The entry goes before the handler runs, so the handler can pend the same number again.
  k.pending.erase(best);
  return true;
}

static void run_handler(Lock& lock, uint32_t exception, const Kernel::Pending& pending) {
  Kernel& k = kernel();
  // Kept so that a handler run inside another gives back the outer number when it ends.
  uint32_t outer = k.active_exception;
  k.active_exception = exception;
  ++t_isr_depth;
  // The handler calls kernel functions that take the lock themselves. The raised depth makes them
  // see interrupt context, so none of them switches tasks here.
  lock.unlock();
  pending.handler(pending.context);
  lock.lock();
  --t_isr_depth;
  k.active_exception = outer;
}

void take_faults(Lock& lock) {
  Kernel& k = kernel();
  // Runs pending entries numbered below 7 whatever the masks say. Stopping at the first higher
  // number relies on pending being walked in ascending order.
  for (auto it = k.pending.begin(); it != k.pending.end() && it->first < 7;) {
    uint32_t exception = it->first;
    Kernel::Pending pending = it->second;
    k.pending.erase(it);
    run_handler(lock, exception, pending);
    // The handler ran with the lock down and may have changed pending, so the search starts
    // afresh.
    it = k.pending.begin();
  }
}

void deliver_interrupts(Lock& lock) {
  // A handler is not interrupted by another from here; what it pends waits for the loop below,
  // after it returns.
  if (t_isr_depth != 0) {
    return;
  }
  uint32_t exception = 0;
  Kernel::Pending pending{};
  // Each round picks again, since the last handler may have pended, cleared or masked interrupts.
  while (next_interrupt(&exception, &pending)) {
    run_handler(lock, exception, pending);
  }
}

void interrupt_point(Lock& lock) {
  // Handlers, and host threads that run no task once the scheduler has started, get no interrupt
  // point.
  if (!in_task_context() && !in_main_context()) {
    return;
  }
  process_due(lock);
  if (!masked()) {
    deliver_interrupts(lock);
  }
  // Comes last, so that tasks made ready by due timeouts or by handlers are weighed in the same
  // pass. In the main context it does nothing.
  preempt_if_needed(lock);
}

void enter(Lock& lock) {
  if (t_self != nullptr && t_isr_depth == 0 && host_stale(t_host)) {
    host_leave(lock);  // a later run owns the shared state now
  }
  interrupt_point(lock);
}

}  // namespace kernel_detail

using namespace kernel_detail;

// ---- Critical sections and interrupts ------------------------------------------

void kernel_critical_enter() {
  Kernel& k = kernel();
  // A task in a quiet stretch only masks: the entry itself does nothing else.
  if (t_self != nullptr && quiet(0, false)) {
    // Only the outermost entry raises the mask; an entry at nesting 1 just counts to 2.
    if (t_self->critical_nesting++ == 0) {
      k.basepri = kKernelMaxSyscallPriority;
    }
    note_quiet_entry();
    return;
  }
  Lock lock(k.m);
  KCHECK(t_isr_depth == 0);
  // Before the start, and on threads that run no task, the count is kept in the kernel instead of
  // the task.
  uint32_t& nesting = t_self != nullptr && k.started ? t_self->critical_nesting : k.main_critical_nesting;
  if (nesting++ == 0) {
    k.basepri = kKernelMaxSyscallPriority;
  }
  note_quiet();
}

void kernel_critical_exit() {
  Kernel& k = kernel();
  // Unmasking in a quiet stretch delivers nothing: no interrupt point to run.
  if (t_self != nullptr && quiet(0, false) && t_self->critical_nesting > 0) {
    // Leaving an inner section only counts down; the mask stays up for the outer one.
    if (t_self->critical_nesting > 1) {
      --t_self->critical_nesting;
      note_quiet_entry();
      return;
    }
    if (!k.primask && quiet(quiet_now(), true)) {
      t_self->critical_nesting = 0;
      k.basepri = 0;
      note_quiet_entry();
      if (quiet(0, false)) {
        return;
      }
      // The stall watch's tick came in between: look again, as the device
      // would when its mask drops.
      Lock lock(k.m);
      interrupt_point(lock);
      note_quiet();
      return;
    }
  }
  Lock lock(k.m);
  KCHECK(t_isr_depth == 0);
  // A task that entered before a shutdown leaves on its own count.
  uint32_t& nesting = t_self != nullptr && (k.started || t_self->critical_nesting > 0) ? t_self->critical_nesting
                                                                                       : k.main_critical_nesting;
  KCHECK(nesting > 0);
  // From 2 to 1 the mask stays. From 1 to 0 it drops, and interrupts held back until now run
  // before this returns; another task may run too.
  if (--nesting == 0) {
    k.basepri = 0;
    interrupt_point(lock);
  }
  note_quiet();
}

uint32_t kernel_interrupt_mask_raise() {
  Kernel& k = kernel();
  Lock lock(k.m);
  // Pairs nest by handing the old value back. An outer raise gets 0 and an inner one gets the
  // raised level, so the inner restore leaves the mask up and the outer one drops it.
  uint32_t previous = k.basepri;
  k.basepri = kKernelMaxSyscallPriority;
  return previous;
}

void kernel_interrupt_mask_restore(uint32_t previous) {
  Kernel& k = kernel();
  Lock lock(k.m);
  k.basepri = previous;
  // Interrupts may still be disabled through primask, and then nothing is delivered yet.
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
  // Not counted, unlike critical sections: one enable undoes any number of disables.
  k.primask = false;
  if (!masked()) {
    interrupt_point(lock);
  }
}

bool kernel_interrupts_disabled() {
  Kernel& k = kernel();
  Lock lock(k.m, true);
  return k.primask;
}

// Called from a task, this clears the flag instead of setting it.
void kernel_reset_context_enter() { t_reset_context = t_self == nullptr; }

uint32_t kernel_active_exception() {
  Kernel& k = kernel();
  Lock lock(k.m, true);
  // The depth belongs to the thread, so a thread outside the handler gets 0 even while a handler
  // runs elsewhere.
  return t_isr_depth != 0 ? k.active_exception : 0;
}

bool kernel_interrupts_masked() {
  Kernel& k = kernel();
  if (t_self != nullptr && quiet(0, false)) {
    return masked();  // the mask is this task's own doing since
  }
  Lock lock(k.m, true);
  return masked();
}

void kernel_yield_from_isr(bool woken) {
  // The switch happens when the handler returns: the interrupted task meets
  // an interrupt point there and yields to anything more urgent.
  (void)woken;
}

void kernel_interrupt_pend(uint32_t exception_number, uint8_t priority, KernelInterruptHandler handler, void* context) {
  Kernel& k = kernel();
  // Number 0 is refused because kernel_active_exception returns it for "no handler".
  KCHECK(handler != nullptr && exception_number != 0);
  Lock lock(k.m);
  // Pending a number that already waits changes nothing: the first priority, handler and context
  // stay.
  k.pending.try_emplace(exception_number, Kernel::Pending{priority, handler, context});
  // The idle task may be asleep and has to reach an interrupt point for the handler to run.
  poke_idle();
}

void kernel_interrupt_clear_pending(uint32_t exception_number) {
  Kernel& k = kernel();
  Lock lock(k.m);
  // Does nothing if the number is not pending, and does not stop a handler that has already begun.
  k.pending.erase(exception_number);
}

// ---- Scheduler ------------------------------------------------------------------

KernelSchedulerState kernel_scheduler_state() {
  Kernel& k = kernel();
  KernelSchedulerState state{};
  if (quiet_scheduler_state(&state)) {
    return state;
  }
  Lock lock(k.m, true);
  if (!k.started) {
    return KernelSchedulerNotStarted;
  }
  return k.suspend_depth != 0 ? KernelSchedulerSuspended : KernelSchedulerRunning;
}

bool kernel_scheduler_running() { return kernel_scheduler_state() != KernelSchedulerNotStarted; }

void kernel_suspend_all() {
  Kernel& k = kernel();
  Lock lock(k.m);
  // Only task switches stop; interrupts are still delivered. Calls nest, and each needs its own
  // kernel_resume_all.
  ++k.suspend_depth;
}

void kernel_resume_all() {
  Kernel& k = kernel();
  Lock lock(k.m);
  KCHECK(k.suspend_depth > 0);
  if (--k.suspend_depth == 0) {
    // A yield put off meanwhile, or a more urgent task made ready meanwhile, takes effect here.
    interrupt_point(lock);
  }
}

void kernel_set_idle_task_memory_hook(KernelTaskMemoryHook hook) { kernel().idle_memory = hook; }
void kernel_set_timer_task_memory_hook(KernelTaskMemoryHook hook) { kernel().timer_memory = hook; }
void kernel_set_assert_hook(KernelAssertHook hook) { kernel().assert_hook = hook; }
void kernel_set_stack_overflow_hook(KernelStackOverflowHook hook) { kernel().overflow_hook = hook; }

void kernel_set_port_hooks(const KernelPortHooks* hooks) {
  Kernel& k = kernel();
  Lock lock(k.m);
  // The hooks are copied, so the caller's struct may go away; null puts the defaults back.
  k.port = hooks != nullptr ? *hooks : KernelPortHooks{};
  k.ticked = now_tick();
}
