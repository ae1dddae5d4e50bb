// Tasks: creation and deletion, their fibers, priorities, stacks and
// the task list.
#include "kernel_internal.h"

#include <pthread.h>

#include <cstring>

namespace kernel_detail {

// ---- Tasks --------------------------------------------------------------------

static void link_all(KernelTask* task) {
  Kernel& k = kernel();
  task->all_prev = nullptr;
  // New tasks go to the front, so a snapshot lists the newest first. These links are separate from
  // the ready and wait links: a task stays here whatever its state.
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

KernelTask* kernel_task_create_static(KernelTask* tcb, const char* name, uint32_t stack_words, void* argument,
                                      uint8_t priority, void* stack, KernelTaskFunction function) {
  Kernel& k = kernel();
  KCHECK(tcb != nullptr && function != nullptr && priority <= kKernelMaxPriority);
  Lock lock(k.m);
  KCHECK(t_isr_depth == 0);
  host_reap();
  // Clears the list links, the TLS slots and the run time. list_push_back relies on a null
  // list_owner.
  std::memset(static_cast<void*>(tcb), 0, sizeof(*tcb));
  tcb->magic = kMagicTask;
  if (name != nullptr) {
    // One byte less than the field is copied, so a long name is cut and still ends in a zero.
    std::strncpy(tcb->name, name, kKernelNameLength - 1);
  }
  tcb->priority = tcb->base_priority = priority;
  tcb->stack_words = stack_words;
  tcb->stack = stack;
  tcb->function = function;
  tcb->argument = argument;
  tcb->number = ++k.next_number;
  // The host must exist before the task is ready, because schedule hands over to the host of
  // whatever task it picks.
  tcb->host = host_start(tcb);
  link_all(tcb);
  tcb->state = KernelTaskStateReady;
  list_push_back(&k.ready[priority], tcb);
  // Made by a host thread (a test's) once started: the idle task may sleep
  // with nothing due and must look again.
  if (t_self == nullptr && t_isr_depth == 0 && k.started) {
    poke_idle();
  }
  // A new task more urgent than its creator can run before this returns.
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
  // Must come before the host pointer is cleared.
  host_keep_high_water(task);
  task->host = nullptr;
  if (task == k.current && t_self == task) {
    // A task cannot delete itself while masked or with the scheduler suspended, since another task
    // has to take over at once.
    KCHECK(may_switch());
    host_end(host);  // never switched to again
    schedule(lock);  // never comes back: its fiber stays switched out
  }
  host_end(host);
  preempt_if_needed(lock);
}

KernelTask* kernel_task_current() {
  Kernel& k = kernel();
  Lock lock(k.m);
  if (!k.started) {
    return nullptr;
  }
  // In a handler this is the interrupted task.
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
  // The yield is remembered, and preempt_if_needed carries it out once switching is allowed again.
  if (!may_switch()) {
    k.yield_pending = true;
    return;
  }
  KernelTask* self = k.current;
  self->state = KernelTaskStateReady;
  // Going to the tail lets equals run first; less urgent tasks still get nothing.
  list_push_back(&k.ready[self->priority], self);
  schedule(lock);
}

void kernel_task_delay(KernelTick ticks) {
  // A delay of 0 gives equals a turn and sets no timeout.
  if (ticks == 0) {
    kernel_task_yield();
    return;
  }
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  // The task is on no wait list, so its timeout is what ends the delay.
  block_current(lock, nullptr, deadline_for(ticks), Waiting{"delay", nullptr});
}

void kernel_task_suspend(KernelTask* task) {
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  if (task == nullptr || task == k.current) {
    KCHECK(in_task_context());
    task = k.current;
    // The running task is on no list, so the state alone keeps it from being picked. schedule
    // comes back after a resume.
    task->state = KernelTaskStateSuspended;
    KCHECK(may_switch());
    schedule(lock);
    return;
  }
  KCHECK(task->magic == kMagicTask && task->state != KernelTaskStateDeleted);
  // A blocked task loses its place in the wait list and its timeout. After a resume its
  // block_current returns true as if an event had come, so a waiter has to check its condition
  // again.
  list_remove(task);
  cancel_timeout(task);
  task->state = KernelTaskStateSuspended;
}

void kernel_task_resume(KernelTask* task) {
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  KCHECK(task != nullptr && task->magic == kMagicTask);
  // Suspends are not counted: one resume ends any number of them, and for a task in another state
  // it does nothing.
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
  // This is the task's own priority, without anything inherited through a mutex.
  return task->base_priority;
}

void kernel_detail::set_effective_priority(KernelTask* task, uint8_t priority) {
  Kernel& k = kernel();
  if (task->priority == priority) {
    return;
  }
  // Read before the removal below, which clears list_owner.
  KernelTaskList* list = task->list_owner;
  task->priority = priority;
  // A running, delayed or suspended task is on no list, so the new number is all it needs.
  if (list == nullptr) {
    return;
  }
  list_remove(task);
  // A ready task moves to the list of its new level. A waiter stays on the same list and moves to
  // its new place in the order.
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
  // With base 2 and inherited 5, setting 3 changes only the base, while setting 7 raises both.
  if (!inherited || priority > task->priority) {
    set_effective_priority(task, priority);
  }
  // A task that lowers its own priority may be switched out here.
  preempt_if_needed(lock);
}

const char* kernel_task_name(const KernelTask* task) {
  if (task == nullptr) {
    // Looked up without holding the lock, because kernel_task_current takes it itself. The result
    // is null when no task is running.
    task = kernel_task_current();
  }
  return task != nullptr ? task->name : nullptr;
}

KernelTaskState kernel_task_state(const KernelTask* task) {
  Lock lock(kernel().m);
  // Null or a wrong magic gives an answer here instead of a failed check. A deleted task keeps its
  // magic and still reports Deleted.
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

uint32_t kernel_task_stack_high_water(const KernelTask* task) {
  Kernel& k = kernel();
  Lock lock(k.m);
  if (task == nullptr) {
    task = t_self;
  }
  KCHECK(task != nullptr);
  return host_high_water(task);
}

size_t kernel_task_count() {
  Kernel& k = kernel();
  Lock lock(k.m);
  return k.task_count;
}

uint64_t kernel_task_switch_count() {
  Kernel& k = kernel();
  Lock lock(k.m);
  return k.switches;
}

size_t kernel_task_snapshot(KernelTaskSnapshot* out, size_t capacity, uint64_t* total_runtime_us) {
  Kernel& k = kernel();
  Lock lock(k.m);
  uint64_t now = now_ns();
  size_t n = 0;
  for (KernelTask* t = k.all_head; t != nullptr; t = t->all_next, ++n) {
    // The loop keeps counting after the array is full: with 10 tasks and room for 4, four are
    // filled in and 10 is returned. Callers must not read past their capacity.
    if (n >= capacity) {
      continue;
    }
    uint64_t runtime = t->runtime_ns;
    // runtime_ns is only brought up to date in schedule, so the running task's present stretch is
    // added here.
    if (t == k.current && k.started) {
      runtime += now - t->switched_in_ns;
    }
    out[n] = KernelTaskSnapshot{t,        t->name,        t->number, t->priority,    t->base_priority,
                                t->state, runtime / 1000, t->stack,  t->stack_words, host_high_water(t)};
  }
  // This is the kernel clock in microseconds, not the sum of the run times above.
  if (total_runtime_us != nullptr) {
    *total_runtime_us = now / 1000;
  }
  return n;
}
