// The clock module: the 160 MHz clock tree and the kernel clocks that other
// modules ask for.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  KovaHalClockHwSdMmc12 = 0,
  KovaHalClockHwSAI1 = 1,
} KovaHalClockHW;

// The core clock as last set: 4 MHz from reset, 160 MHz after
// kova_hal_clock_init. Cycle-counter delays scale with it.
extern volatile uint32_t kova_hal_clock_core_hz;

// Reset clock (MSIS 4 MHz) and a 1 kHz SysTick without its interrupt.
void kova_hal_clock_init_early(void);
void kova_hal_clock_deinit_early(void);
// HSE 16 MHz through PLL1 to 160 MHz, the tick at 1 kHz; waits have no
// time-out (a dead crystal stops start-up here).
void kova_hal_clock_init(void);
// The kernel clock of `hw` in Hz; only PLL1 P at 160 MHz is supported.
uint32_t kova_hal_clock_get_freq(KovaHalClockHW hw);
