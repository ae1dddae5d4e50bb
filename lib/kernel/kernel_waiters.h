// What the kernel objects share: waking the first of an object's waiters.
// Not for use outside lib/kernel.
#pragma once

#include "kernel_internal.h"

namespace kernel_detail {

// Readies the first waiter of `list`; tells whether it outranks the running task.
inline bool wake_first(KernelTaskList* list) {
  KernelTask* task = list->head;
  if (task == nullptr) {
    return false;
  }
  make_ready(task, kWakeEvent);
  KernelTask* current = kernel().current;
  return current != nullptr && task->priority > current->priority;
}

inline void note_woken(bool* woken, bool higher) {
  if (woken != nullptr && higher) {
    *woken = true;
  }
}

}  // namespace kernel_detail
