// The front display's power-enable pin (PB12, high = on).
//
// The pin is an output and, at the same time, watched by its edge
// interrupt: it is first set up for both edges, then turned into a
// push-pull output with its triggers kept. Every level change, whether this
// system drives it or the power circuit pulls it, raises the callback.
#pragma once

#include "kova_hal/kova_hal_gpio.h"

void kova_hal_display_power_pin_init(void);
bool kova_hal_display_power_pin_read(void);
void kova_hal_display_power_pin_attach_callback(GpioExtiCallback cb, void* ctx);
void kova_hal_display_power_pin_interrupt_enable(void);
// Masks the line and clears its pending flags.
void kova_hal_display_power_pin_interrupt_disable(void);
// One store to the port's set/reset register: any context.
void kova_hal_display_power_enable(void);
void kova_hal_display_power_disable(void);
