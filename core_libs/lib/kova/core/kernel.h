// Checked wrappers over the kernel: context queries, the tick, delays.
#pragma once

#include <cstdint>

#include "kova/core/base.h"

bool kova_kernel_is_irq_or_masked(void);
bool kova_kernel_is_running(void);
uint32_t kova_kernel_get_tick_frequency(void);
uint32_t kova_get_tick(void);
uint32_t kova_ms_to_ticks(uint32_t ms);

void kova_delay_tick(uint32_t ticks);
void kova_delay_ms(uint32_t ms);
void kova_delay_us(uint32_t us);
