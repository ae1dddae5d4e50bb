// Starting the core runtime.
#pragma once

#include <cstdint>

#include "kova/core/thread.h"

// Before the scheduler, outside interrupts: the finished-thread queue, the
// log, the record registry.
void kova_init(void);
// Starts the scheduler; returns only if the kernel could not start.
void kova_run(void);
// The reaper of finished threads, in the calling thread; never returns.
[[noreturn]] void kova_background(void);
