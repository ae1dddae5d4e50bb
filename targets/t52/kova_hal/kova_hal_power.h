#pragma once

// Resets the chip; the simulator starts the firmware again.
[[noreturn]] void kova_hal_power_reset(void);
