// KovaThreadList: a snapshot of every kernel task, refreshed in place, with
// each task's processor load between the last two refreshes.
//
// How it works. A refresh stamps every task it sees with the refresh's tick
// and shifts the task's run-time counter; kova_thread_list_process then drops
// the items whose stamp is older (the task is gone) and turns the counter
// deltas into percentages of the total run time that passed. Items keep the
// order in which their tasks were first seen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/thread.h"

typedef struct {
  KovaThreadId thread;
  char* app_id;  // copies owned by the list: a task's texts go with its thread
  char* name;
  KovaThreadPriority priority;
  uintptr_t stack_address;  // lowest address of the stack
  size_t heap;              // allocation balance when heap-traced, else 0
  uint32_t stack_size;      // bytes
  uint32_t stack_min_free;  // bytes, least free stack ever
  const char* state;        // from kova_thread_state_name
  float cpu;                // percent
  uint64_t counter_previous;
  uint64_t counter_current;
  uint32_t tick;  // tick of the refresh that last saw the task
  // The kernel's task number: a new task whose control block sits where an
  // ended one's was is a new item, not the old one's continuation.
  uint32_t number;
} KovaThreadListItem;

typedef struct KovaThreadList KovaThreadList;

KovaThreadList* kova_thread_list_alloc(void);
void kova_thread_list_free(KovaThreadList* list);
size_t kova_thread_list_size(const KovaThreadList* list);
KovaThreadListItem* kova_thread_list_get_at(KovaThreadList* list, size_t index);
// The task's item, appended as a zero item when new.
KovaThreadListItem* kova_thread_list_get_or_insert(KovaThreadList* list, KovaThreadId thread);
// Finishes a refresh: `runtime` is the total run time, `tick` the refresh's.
void kova_thread_list_process(KovaThreadList* list, uint64_t runtime, uint32_t tick);
// Interrupt time between the last two refreshes over the run time between
// them (a ratio, 0..1).
float kova_thread_list_get_isr_time(const KovaThreadList* list);

// Refreshes `list` from the kernel's task table; not from interrupts.
bool kova_thread_enumerate(KovaThreadList* list);
