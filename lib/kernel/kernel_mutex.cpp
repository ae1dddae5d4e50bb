// Mutexes, with priority inheritance; ownership passes to the first waiter.
#include "kernel_internal.h"

using namespace kernel_detail;

// Deleting a mutex zeroes its magic, so a later call with the stale pointer fails here until the
// object is created again.
static void check_mutex(const KernelMutex* m) { KCHECK(m != nullptr && m->magic == kMagicMutex); }

KernelMutex* kernel_mutex_create_static(KernelMutex* mutex, bool recursive) {
  KCHECK(mutex != nullptr);
  Lock lock(kernel().m);
  *mutex = KernelMutex{kMagicMutex, recursive, nullptr, 0, {}};
  return mutex;
}

void kernel_mutex_delete(KernelMutex* mutex) {
  check_mutex(mutex);
  Lock lock(kernel().m);
  KCHECK(mutex->waiters.head == nullptr);
  mutex->magic = 0;
}

bool kernel_mutex_take(KernelMutex* mutex, KernelTick timeout) {
  check_mutex(mutex);
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  KCHECK(t_isr_depth == 0);
  // Before the scheduler there is one context: taking always succeeds.
  KernelTask* self = k.started ? k.current : nullptr;
  // The owner stays null for a take made before the scheduler runs, so a null owner alone does not
  // mean free; depth 0 does.
  if (mutex->owner == nullptr && mutex->depth == 0) {
    mutex->owner = self;
    mutex->depth = 1;
    if (self != nullptr) {
      ++self->mutexes_held;
    }
    return true;
  }
  // Nested takes raise depth but not mutexes_held, which counts distinct mutexes.
  if (mutex->owner == self && mutex->recursive) {
    ++mutex->depth;
    return true;
  }
  uint64_t deadline = deadline_for(timeout);
  if (remaining(deadline) == 0) {
    return false;
  }
  KernelTask* owner = mutex->owner;
  // Lend the waiter's priority to the owner, so tasks ranked between them cannot delay the give:
  // an owner at 1 with a waiter at 5 runs at 5.
  if (owner != nullptr && self != nullptr && owner->priority < self->priority) {
    set_effective_priority(owner, self->priority);
  }
  // Ownership is handed over by the give, so being woken means owning it.
  return block_current(lock, &mutex->waiters, deadline, Waiting{"mutex", mutex});
}

bool kernel_mutex_give(KernelMutex* mutex) {
  check_mutex(mutex);
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  KCHECK(t_isr_depth == 0);
  KernelTask* self = k.started ? k.current : nullptr;
  if (mutex->depth == 0 || mutex->owner != self) {
    return false;
  }
  if (--mutex->depth > 0) {
    return true;
  }
  // An inherited priority is dropped here only with the last mutex held; a task holding two keeps
  // it after giving the first.
  if (self != nullptr && --self->mutexes_held == 0 && self->priority != self->base_priority) {
    set_effective_priority(self, self->base_priority);
  }
  mutex->owner = nullptr;
  KernelTask* next = mutex->waiters.head;
  if (next != nullptr) {
    // Owner, depth and mutexes_held are all set on behalf of the waiter, because its blocked take
    // returns without touching them.
    mutex->owner = next;
    mutex->depth = 1;
    ++next->mutexes_held;
    make_ready(next, kWakeEvent);
    // Inherit from whoever still waits.
    KernelTask* waiter = mutex->waiters.head;
    if (waiter != nullptr && waiter->priority > next->priority) {
      set_effective_priority(next, waiter->priority);
    }
  }
  preempt_if_needed(lock);
  return true;
}

KernelTask* kernel_mutex_owner(const KernelMutex* mutex) {
  check_mutex(mutex);
  Lock lock(kernel().m);
  return mutex->owner;
}
