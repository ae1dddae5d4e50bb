// The kernel's hooks into the hardware: the tick and the idle task's sleep.
#pragma once

#include <cstdint>

void kova_hal_os_init(void);
// The SysTick vector's work. The kernel of this build keeps its tick from
// its own clock, so there is nothing to drive.
void kova_hal_os_tick(void);
// The idle task's hook: with sleep forbidden (insomnia) it waits for the
// next interrupt; otherwise it returns at once. The tick is never
// suppressed and no deeper sleep is entered.
extern "C" void vPortSuppressTicksAndSleep(uint32_t expected_idle_time);
