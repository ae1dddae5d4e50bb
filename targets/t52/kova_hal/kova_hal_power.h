// The power module: the insomnia count that forbids low-power sleep, system
// reset and the reset of the radio co-processor.
#pragma once

#include <cstdint>

typedef struct {
  volatile uint8_t insomnia;  // holders that forbid sleep
} KovaHalPower;

// Any thread or interrupt; 256 holders or an exit without an enter crash.
void kova_hal_power_insomnia_enter(void);
void kova_hal_power_insomnia_exit(void);
bool kova_hal_power_sleep_available(void);
// Resets the chip; the simulator starts the firmware again.
[[noreturn]] void kova_hal_power_reset(void);
// Pulses the co-processor's reset (20 ms); with `to_dfu` its boot-mode pin
// is held low meanwhile and 150 ms after, so that it starts its boot loader.
// Threads only: it sleeps.
void kova_hal_power_reset_917(bool to_dfu);
