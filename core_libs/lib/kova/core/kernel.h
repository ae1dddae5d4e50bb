// Checked wrappers over the kernel: context queries, the tick, delays.
#pragma once

#include <cstdint>

#include "kova/core/base.h"

// In an interrupt handler (masked interrupts aside).
bool kova_kernel_is_irq(void);
bool kova_kernel_is_irq_or_masked(void);
bool kova_kernel_is_running(void);
uint32_t kova_kernel_get_tick_frequency(void);
uint32_t kova_get_tick(void);
uint32_t kova_ms_to_ticks(uint32_t ms);

// The runtime's start (kova_init, kova_run): the kernel's own assertions
// end in the crash routine; starting the scheduler returns only when the
// kernel could not start.
void kova_kernel_init(void);
void kova_kernel_start(void);

void kova_delay_tick(uint32_t ticks);
void kova_delay_ms(uint32_t ms);
void kova_delay_us(uint32_t us);
