// Inside the core runtime only: the kernel's side of a KovaThread.
#pragma once

#include <cstddef>

#include "kernel/kernel.h"
#include "kova/core/thread.h"

static_assert(sizeof(KernelTask) <= kKovaThreadContainerSize, "a KovaThread holds its kernel task");
static_assert(alignof(KernelTask) <= alignof(KovaThread), "a KovaThread holds its kernel task");
static_assert(offsetof(KovaThread, container) == 0, "the thread id is the record's address");

inline KernelTask* kova_thread_task(KovaThread* thread) { return reinterpret_cast<KernelTask*>(thread->container); }

// Kernel task state to text, for the thread list.
const char* kova_thread_state_name(KernelTaskState state);
