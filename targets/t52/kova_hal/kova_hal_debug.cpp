/*
 * Sets or clears the two DBGMCU bits for Stop and Standby together, and passes trace text straight
 * to the chip layer.
 */
#include "kova_hal/kova_hal_debug.h"

#include "soc/host_chip.h"

void kova_hal_debug_enable(void) {
  host_chip_set_bits(&host_chip_dbgmcu, HostDbgmcuCr, kDbgmcuCrDbgStop | kDbgmcuCrDbgStandby);
}

void kova_hal_debug_disable(void) {
  host_chip_clear_bits(&host_chip_dbgmcu, HostDbgmcuCr, kDbgmcuCrDbgStop | kDbgmcuCrDbgStandby);
}

void kova_hal_debug_trace(const char* text) { host_chip_debug_trace(text); }
