// The NS4168 class-D audio amplifier and its one-wire mode selection.
//
// The CTRL pin both enables the amplifier and selects its high-pass mode:
// from low, a rising edge turns it on, and each further short low pulse
// steps the mode; the count the pin settles on is the mode. Held low, the
// amplifier is off.
#pragma once

#include <cstdint>

#include "kova_hal/kova_hal_gpio.h"

// The number of CTRL pulses that selects each mode.
typedef enum : uint8_t {
  Ns4168Hpf_28Hz = 1,
  Ns4168Hpf_40Hz = 3,
  Ns4168Hpf_65Hz = 4,
  Ns4168Hpf_120Hz = 5,
  Ns4168Hpf_240Hz = 6,
  Ns4168Hpf_458Hz = 7,
  Ns4168Hpf_910Hz = 8,
  Ns4168Hpf_1820Hz = 9,
  Ns4168Hpf_3500Hz = 10,
  Ns4168Hpf_6600Hz = 11,
  Ns4168Hpf_20Hz = 12,
} Ns4168Hpf;

typedef struct NS4168 NS4168;

// Kept for the whole run.
NS4168* ns4168_alloc(const GpioPin* gpio_pin);
// Pin low, then a push-pull output: the amplifier off.
void ns4168_init(NS4168* handle);
// Pulses the mode in (0 and 1 give one pulse) and waits 10 ms for the
// amplifier to start. Threads only (it sleeps).
void ns4168_power_on(NS4168* handle, Ns4168Hpf hpf);
void ns4168_power_off(NS4168* handle);
