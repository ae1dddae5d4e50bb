// Task notifications.
#include "kernel_internal.h"

using namespace kernel_detail;

// ---- Notifications --------------------------------------------------------------

enum : uint8_t { kNotifyIdle, kNotifyWaiting, kNotifyReceived };

// Shared by the task and interrupt entry points, which take the kernel lock first. Returns false
// only when KernelNotifyNoOverwrite meets a notification not yet consumed; value and state then
// stay as they were.
static bool notify_locked(KernelTask* task, size_t index, uint32_t value, KernelNotifyAction action,
                          uint32_t* previous) {
  KCHECK(task != nullptr && task->magic == kMagicTask && index < kKernelNotifyIndices);
  uint32_t& slot = task->notify_value[index];
  // Read before the action runs, so the caller gets the old value even when the notify is refused.
  if (previous != nullptr) {
    *previous = slot;
  }
  uint8_t old_state = task->notify_state[index];
  switch (action) {
    case KernelNotifyNoAction: break;
    case KernelNotifySetBits: slot |= value; break;
    case KernelNotifyIncrement: ++slot; break;
    case KernelNotifyOverwrite: slot = value; break;
    case KernelNotifyNoOverwrite:
      if (old_state == kNotifyReceived) {
        return false;
      }
      slot = value;
      break;
  }
  task->notify_state[index] = kNotifyReceived;
  // A task blocked on index 0 is not woken by a notify on index 1; that one is just recorded as
  // received for a later wait.
  if (old_state == kNotifyWaiting && task->state == KernelTaskStateBlocked && task->notify_waiting_index == index) {
    make_ready(task, kWakeEvent);
  }
  return true;
}

bool kernel_task_notify(KernelTask* task, size_t index, uint32_t value, KernelNotifyAction action, uint32_t* previous) {
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  bool ok = notify_locked(task, index, value, action, previous);
  preempt_if_needed(lock);
  return ok;
}

// Looks at the task's state after the notify, so a task that was already ready and outranks the
// current one counts too.
static bool woke_higher(const KernelTask* task) {
  Kernel& k = kernel();
  return task->state == KernelTaskStateReady && k.current != nullptr && task->priority > k.current->priority;
}

bool kernel_task_notify_from_isr(KernelTask* task, size_t index, uint32_t value, KernelNotifyAction action,
                                 uint32_t* previous, bool* woken) {
  Kernel& k = kernel();
  Lock lock(k.m);
  bool ok = notify_locked(task, index, value, action, previous);
  // The flag is raised but never lowered, so one variable can collect the outcome of several
  // calls.
  if (woken != nullptr && woke_higher(task)) {
    *woken = true;
  }
  return ok;
}

static void wait_notified(Lock& lock, KernelTask* self, size_t index, KernelTick timeout) {
  // State and index must be set before blocking, since notify_locked reads both to decide on the
  // wake. No waiter list is passed, because the notifier holds the task itself.
  self->notify_state[index] = kNotifyWaiting;
  self->notify_waiting_index = static_cast<uint8_t>(index);
  block_current(lock, nullptr, deadline_for(timeout), Waiting{"notification", nullptr});
}

bool kernel_task_notify_wait(size_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                             KernelTick timeout) {
  KCHECK(index < kKernelNotifyIndices);
  Lock lock(kernel().m);
  enter(lock);
  KCHECK(in_task_context());
  KernelTask* self = kernel().current;
  // A notification that is already pending skips both the entry clear and the wait, so its bits
  // are not lost.
  if (self->notify_state[index] != kNotifyReceived) {
    self->notify_value[index] &= ~clear_on_entry;
    if (timeout != 0) {
      wait_notified(lock, self, index, timeout);
    }
  }
  if (value != nullptr) {
    *value = self->notify_value[index];
  }
  // The state tells the outcome: after a timeout it is still kNotifyWaiting, and the call returns
  // false. The exit clear comes after the copy, so with value 6 and clear_on_exit 2 the caller
  // sees 6 and 4 remains.
  bool received = self->notify_state[index] == kNotifyReceived;
  if (received) {
    self->notify_value[index] &= ~clear_on_exit;
  }
  self->notify_state[index] = kNotifyIdle;
  return received;
}

uint32_t kernel_task_notify_take(size_t index, bool clear, KernelTick timeout) {
  KCHECK(index < kKernelNotifyIndices);
  Lock lock(kernel().m);
  enter(lock);
  KCHECK(in_task_context());
  KernelTask* self = kernel().current;
  // Here the value decides, not the state, so the slot acts as a counter: with 3 stored, a take
  // returns 3 and leaves 2, or 0 when clear is set.
  if (self->notify_value[index] == 0 && timeout != 0) {
    wait_notified(lock, self, index, timeout);
  }
  uint32_t value = self->notify_value[index];
  // After a timeout the value can still be 0, and subtracting 1 would wrap it to the largest
  // uint32_t.
  if (value != 0) {
    self->notify_value[index] = clear ? 0 : value - 1;
  }
  self->notify_state[index] = kNotifyIdle;
  return value;
}

// The task named, or the running one for null.
static KernelTask* target(KernelTask* task, size_t index) {
  KCHECK(index < kKernelNotifyIndices);
  task = task != nullptr ? task : kernel().current;
  KCHECK(task != nullptr);
  return task;
}

bool kernel_task_notify_state_clear(KernelTask* task, size_t index) {
  Lock lock(kernel().m);
  task = target(task, index);
  // Only a received mark is reset and the value is kept. A waiting mark must survive, or a blocked
  // task would no longer be woken by a notify.
  if (task->notify_state[index] == kNotifyReceived) {
    task->notify_state[index] = kNotifyIdle;
    return true;
  }
  return false;
}

uint32_t kernel_task_notify_value_clear(KernelTask* task, size_t index, uint32_t bits) {
  Lock lock(kernel().m);
  task = target(task, index);
  // Returns the value from before the clear; the notification state is not touched.
  uint32_t before = task->notify_value[index];
  task->notify_value[index] &= ~bits;
  return before;
}
