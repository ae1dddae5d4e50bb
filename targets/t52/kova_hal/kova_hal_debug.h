// The debug module: whether the debug connection survives low-power modes.
#pragma once

// Keeps the debug connection alive in Stop and Standby.
void kova_hal_debug_enable(void);
void kova_hal_debug_disable(void);
// One text on the debugger's trace channel (in the host build, standard
// error); any context, no lock.
void kova_hal_debug_trace(const char* text);
