// The USB high-speed controller's internal PHY: powered, clocked and wired
// at start-up, with VBUS taken as always valid on the device side. The USB
// device stack runs the controller itself.
#pragma once

#include "kova_hal/kova_hal_interrupt.h"

// From kova_hal_init; the PHY stays powered from then on.
void kova_hal_usb_init(void);
// The controller's interrupt handler at Normal priority; null removes it.
void kova_hal_usb_set_irq(KovaHalInterruptISR isr, void* ctx);
