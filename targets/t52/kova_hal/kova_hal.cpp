/*
 * Ties the separate hardware modules together: one constant table of function pointers for the
 * core runtime, and fixed call sequences for start-up and tear-down. The table comes first, then
 * the early sequence, then the full one. Order matters within the sequences too, since later
 * modules build on the clock and bus state that earlier ones leave.
 */
#include "kova_hal/kova_hal.h"

#include "kova/core/hardware.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_debug.h"
#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_flash.h"
#include "kova_hal/kova_hal_i2c.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "kova_hal/kova_hal_memory.h"
#include "kova_hal/kova_hal_mpu.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_os.h"
#include "kova_hal/kova_hal_random.h"
#include "kova_hal/kova_hal_resources.h"
#include "kova_hal/kova_hal_rtc.h"
#include "kova_hal/kova_hal_sdmmc.h"
#include "kova_hal/kova_hal_serial_control.h"
#include "kova_hal/kova_hal_spi.h"
#include "kova_hal/kova_hal_usb.h"

namespace {

// The heap_track_mode entry below converts between the two enums with a plain cast, so their
// values must stay equal; a change to one side alone stops the build here.
static_assert(KovaHeapTrackModeNone == static_cast<int>(KovaHalMemoryHeapTrackModeNone) &&
              KovaHeapTrackModeMain == static_cast<int>(KovaHalMemoryHeapTrackModeMain) &&
              KovaHeapTrackModeTree == static_cast<int>(KovaHalMemoryHeapTrackModeTree) &&
              KovaHeapTrackModeAll == static_cast<int>(KovaHalMemoryHeapTrackModeAll));

// The runtime is handed a pointer to this table, which has static storage and so remains valid.
// The lambdas capture nothing, which lets them convert to plain function pointers.
constexpr KovaHardware kCoreHardware = {
    .save_registers = kova_hal_cortex_save_registers,
    .exception_name = kova_hal_interrupt_get_name,
    .debugger_attached = kova_hal_cortex_debugger_attached,
    .debug_enable = kova_hal_debug_enable,
    .halt = kova_hal_cortex_halt,
    .debug_trace = kova_hal_debug_trace,
    .delay_us = kova_hal_cortex_delay_us,
    .heap_region =
        [](void** start, size_t* size_bytes) {
          const KovaHalMemoryRegion* region = kova_hal_memory_get_region(0);
          *start = region->start;
          *size_bytes = region->size_bytes;
        },
    .pool_alloc = kova_hal_memory_alloc,
    .pool_get_free = kova_hal_memory_get_free,
    .pool_get_max_block = kova_hal_memory_max_pool_block,
    .heap_track_mode = [] { return static_cast<KovaHeapTrackMode>(kova_hal_memory_get_heap_track_mode()); },
    .isr_time_total = kova_hal_interrupt_get_time_in_isr_total,
};

}  // namespace

void kova_hal_init_core(void) { kova_hardware_set(&kCoreHardware); }

void kova_hal_init_early(void) {
  kova_hal_cortex_init_early();
  kova_hal_clock_init_early();
  // Puts the APB peripherals in reset with their clocks off. kova_hal_bus_enable checks for
  // exactly that state, so this must precede the first enable of an APB peripheral.
  kova_hal_bus_init_early();
  kova_hal_dma_init_early();
  kova_hal_resources_init_early();
  kova_hal_os_init();
  kova_hal_spi_config_init_early();
  kova_hal_i2c_init_early();
  kova_hal_rtc_init_early();
  kova_hal_nvm_init_early();
}

void kova_hal_init(void) {
  kova_hal_mpu_init();
  // Changes the core from 4 MHz to 160 MHz, so the modules after it start at the final speed.
  kova_hal_clock_init();
  kova_hal_nvm_init();
  kova_hal_sdmmc_init(false);
  kova_hal_random_init();
  kova_hal_serial_control_init();
  kova_hal_rtc_init();
  kova_hal_interrupt_init();
  kova_hal_flash_init();
  kova_hal_spi_config_init();
  kova_hal_i2c_init();
  kova_hal_usb_init();
}

void kova_hal_deinit_early(void) {
  kova_hal_rtc_deinit_early();
  kova_hal_i2c_deinit_early();
  kova_hal_resources_deinit_early();
  kova_hal_dma_deinit_early();
  // Leaves the APB peripherals clocked and out of reset. An APB kova_hal_bus_enable after this
  // would fail its state check.
  kova_hal_bus_deinit_early();
  kova_hal_clock_deinit_early();
}
