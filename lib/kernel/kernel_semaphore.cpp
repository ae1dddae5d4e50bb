// Counting and binary semaphores.
// Waiters sleep on the semaphore's list, most urgent first; a woken waiter
// checks the count again, so whoever runs first takes it.
#include "kernel_waiters.h"

using namespace kernel_detail;

static void check_semaphore(const KernelSemaphore* s) { KCHECK(s != nullptr && s->magic == kMagicSemaphore); }

KernelSemaphore* kernel_semaphore_create_static(KernelSemaphore* semaphore, uint32_t max_count,
                                                uint32_t initial_count) {
  // A maximum of 1 makes a binary semaphore. The count never leaves the range 0 to max_count.
  KCHECK(semaphore != nullptr && max_count > 0 && initial_count <= max_count);
  Lock lock(kernel().m);
  *semaphore = KernelSemaphore{kMagicSemaphore, max_count, initial_count, {}};
  return semaphore;
}

void kernel_semaphore_delete(KernelSemaphore* semaphore) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  // A sleeping waiter would stay linked to a semaphore that no longer exists.
  KCHECK(semaphore->waiters.head == nullptr);
  semaphore->magic = 0;
}

bool kernel_semaphore_take(KernelSemaphore* semaphore, KernelTick timeout) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  enter(lock);
  if (!wait_for(lock, &semaphore->waiters, timeout, Waiting{"semaphore", semaphore},
                [&] { return semaphore->count > 0; })) {
    return false;
  }
  // The wait succeeds only with a count above zero, so this cannot wrap.
  --semaphore->count;
  return true;
}

bool kernel_semaphore_give(KernelSemaphore* semaphore) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  enter(lock);
  // A give at the maximum is refused and wakes nobody; it does not wait for a take.
  if (semaphore->count >= semaphore->max_count) {
    return false;
  }
  ++semaphore->count;
  // The count is not handed to the woken task, which has to take it itself once it runs.
  wake_first(&semaphore->waiters);
  preempt_if_needed(lock);
  return true;
}

// Taking wakes nobody, since no giver ever waits; woken is therefore left as it was.
bool kernel_semaphore_take_from_isr(KernelSemaphore* semaphore, bool* woken) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  (void)woken;
  if (semaphore->count == 0) {
    return false;
  }
  --semaphore->count;
  return true;
}

bool kernel_semaphore_give_from_isr(KernelSemaphore* semaphore, bool* woken) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  if (semaphore->count >= semaphore->max_count) {
    return false;
  }
  ++semaphore->count;
  // The handler goes on after this. The woken task gets its chance at the next interrupt point.
  note_woken(woken, wake_first(&semaphore->waiters));
  return true;
}

uint32_t kernel_semaphore_count(const KernelSemaphore* semaphore) {
  check_semaphore(semaphore);
  Lock lock(kernel().m);
  return semaphore->count;
}
