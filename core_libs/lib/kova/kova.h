// Starting the core runtime and the boot module.
#pragma once

#include <cstdint>

#include "kova/core/thread.h"
#include "version/version.h"

// Before the scheduler, outside interrupts: the finished-thread queue, the
// log, the record registry.
void kova_init(void);
// Starts the scheduler; returns only if the kernel could not start.
void kova_run(void);
// The reaper of finished threads, in the calling thread; never returns.
[[noreturn]] void kova_background(void);

void tessand_init(void);
void tessand_print_version(const char* target, const Version* version);
void tessand_init_services(void);
