// Event groups: 24 bits that tasks wait on, any or all of them; the
// interrupt forms are deferred to the timer task.
#include "kernel_internal.h"

using namespace kernel_detail;

namespace {

enum : uint8_t { kEventClear = 1, kEventAll = 2 };

void check_group(const KernelEventGroup* g) { KCHECK(g != nullptr && g->magic == kMagicEventGroup); }

// With bits 0b0101 and wanted 0b0110, the any form holds (0b0100 is shared) and the all form does
// not.
bool event_condition(uint32_t bits, uint32_t wanted, bool all) {
  return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

// Tests each waiter against the same bits and gathers what to clear until the walk ends, so one
// waiter's clear cannot hide a bit from the next. With bits 0x1, setting 0x2 wakes both a waiter
// for all of 0x3 that clears and one for any of 0x2; each gets 0x3, and the group ends at 0, which
// is returned.
uint32_t event_set_locked(KernelEventGroup* group, uint32_t bits) {
  group->bits |= bits & kKernelEventBits;
  uint32_t to_clear = 0;
  KernelTask* task = group->waiters.head;
  while (task != nullptr) {
    // Read before make_ready, which may relink the task.
    KernelTask* next = task->list_next;
    if (event_condition(group->bits, task->event_bits, (task->event_flags & kEventAll) != 0)) {
      task->event_result = group->bits;
      if ((task->event_flags & kEventClear) != 0) {
        to_clear |= task->event_bits;
      }
      make_ready(task, kWakeEvent);
    }
    task = next;
  }
  group->bits &= ~to_clear;
  return group->bits;
}

void deferred_set(void* group, uint32_t bits) { kernel_event_group_set(static_cast<KernelEventGroup*>(group), bits); }
void deferred_clear(void* group, uint32_t bits) {
  kernel_event_group_clear(static_cast<KernelEventGroup*>(group), bits);
}

}  // namespace

KernelEventGroup* kernel_event_group_create_static(KernelEventGroup* group) {
  KCHECK(group != nullptr);
  Lock lock(kernel().m);
  *group = KernelEventGroup{kMagicEventGroup, 0, {}};
  return group;
}

void kernel_event_group_delete(KernelEventGroup* group) {
  check_group(group);
  Lock lock(kernel().m);
  KCHECK(group->waiters.head == nullptr);
  // A later call with this group now fails check_group, until it is created again.
  group->magic = 0;
}

uint32_t kernel_event_group_set(KernelEventGroup* group, uint32_t bits) {
  check_group(group);
  KCHECK((bits & ~kKernelEventBits) == 0);
  Lock lock(kernel().m);
  enter(lock);
  // Taken before the possible switch below, so a woken task's later changes do not show in the
  // result.
  uint32_t after = event_set_locked(group, bits);
  preempt_if_needed(lock);
  return after;
}

uint32_t kernel_event_group_clear(KernelEventGroup* group, uint32_t bits) {
  check_group(group);
  KCHECK((bits & ~kKernelEventBits) == 0);
  Lock lock(kernel().m);
  enter(lock);
  uint32_t before = group->bits;
  group->bits &= ~bits;
  return before;
}

bool kernel_event_group_set_from_isr(KernelEventGroup* group, uint32_t bits, bool* woken) {
  check_group(group);
  // Checked here so that a bad mask fails in the caller, not later in the deferred call.
  KCHECK((bits & ~kKernelEventBits) == 0);
  return kernel_timer_pend_call_from_isr(deferred_set, group, bits, woken);
}

bool kernel_event_group_clear_from_isr(KernelEventGroup* group, uint32_t bits) {
  check_group(group);
  KCHECK((bits & ~kKernelEventBits) == 0);
  return kernel_timer_pend_call_from_isr(deferred_clear, group, bits, nullptr);
}

uint32_t kernel_event_group_get(const KernelEventGroup* group) {
  check_group(group);
  Lock lock(kernel().m);
  return group->bits;
}

uint32_t kernel_event_group_wait(KernelEventGroup* group, uint32_t bits, bool clear_on_exit, bool wait_all,
                                 KernelTick timeout, bool* satisfied) {
  check_group(group);
  KCHECK(bits != 0 && (bits & ~kKernelEventBits) == 0);
  Kernel& k = kernel();
  Lock lock(k.m);
  enter(lock);
  // For a condition met without an event wake: the value returned is the one before the clear.
  auto take = [&]() {
    uint32_t value = group->bits;
    if (clear_on_exit) {
      group->bits &= ~bits;
    }
    if (satisfied != nullptr) {
      *satisfied = true;
    }
    return value;
  };
  if (event_condition(group->bits, bits, wait_all)) {
    return take();
  }
  if (timeout != 0) {
    KernelTask* self = k.current;
    self->event_bits = bits;
    self->event_flags = static_cast<uint8_t>((clear_on_exit ? kEventClear : 0) | (wait_all ? kEventAll : 0));
    // On an event wake, event_set_locked has already stored the result and cleared the bits;
    // clearing here again could lose bits set since.
    if (block_current(lock, &group->waiters, deadline_for(timeout), Waiting{"event group", group})) {
      if (satisfied != nullptr) {
        *satisfied = true;
      }
      return self->event_result;
    }
    // Bits may have been set after the time-out ended the wait but before this task ran, so look
    // once more.
    if (event_condition(group->bits, bits, wait_all)) {
      return take();
    }
  }
  if (satisfied != nullptr) {
    *satisfied = false;
  }
  // Not satisfied: nothing is cleared, even with clear_on_exit.
  return group->bits;
}
