// Cortex-M33 services: cycle-counter delays, debug port, halt.
#pragma once

#include <cstdint>

void kova_hal_cortex_delay_us(uint32_t microseconds);
uint32_t kova_hal_cortex_instructions_per_microsecond(void);
// Whether a debugger is attached (the core's debug-enable status).
bool kova_hal_cortex_debugger_attached(void);
void kova_hal_debug_enable(void);
// Sleeps for good with interrupts disabled.
[[noreturn]] void kova_hal_cortex_halt(void);
