// The debug module: whether the debug connection survives low-power modes.
#pragma once

// Keeps the debug connection alive in Stop and Standby.
void kova_hal_debug_enable(void);
void kova_hal_debug_disable(void);
