// The smallest hardware layer the core runtime boots on: memory, delays,
// halt, reset, boot mode and a log port. The full hardware modules take
// these calls over.
#include "kova/core/log.h"
#include "kova_hal/kova_hal.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "kova_hal/kova_hal_memory.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_power.h"
#include "kova_hal/kova_hal_serial_control.h"
#include "kova_hal/kova_hal_version.h"
#include "chip/host_chip.h"

void kova_hal_init_early(void) {
  if (host_chip_log_level() >= 0) {
    kova_log_set_level(static_cast<KovaLogLevel>(host_chip_log_level()));
  }
}
void kova_hal_init(void) {}

const KovaHalMemoryRegion* kova_hal_memory_get_region(size_t index) {
  static KovaHalMemoryRegion region;
  if (index != 0) {
    return nullptr;
  }
  host_chip_heap_region(&region.start, &region.size_bytes);
  return &region;
}

void* kova_hal_memory_alloc(size_t) { return nullptr; }
size_t kova_hal_memory_get_free(void) { return 0; }
size_t kova_hal_memory_max_pool_block(void) { return 0; }
KovaHalMemoryHeapTrackMode kova_hal_memory_get_heap_track_mode(void) { return KovaHalMemoryHeapTrackModeNone; }

uint32_t kova_hal_cortex_instructions_per_microsecond(void) { return kHostCoreHz / 1'000'000; }

void kova_hal_cortex_delay_us(uint32_t microseconds) {
  uint32_t start = host_chip_cycle_counter();
  uint32_t length = microseconds * kova_hal_cortex_instructions_per_microsecond();
  // Unsigned difference: correct across the counter's wrap.
  while (host_chip_cycle_counter() - start < length) {
  }
}

bool kova_hal_cortex_debugger_attached(void) { return false; }
void kova_hal_debug_enable(void) {}
void kova_hal_cortex_halt(void) { host_chip_halt(); }

const char* kova_hal_interrupt_get_name(uint32_t) { return nullptr; }

void kova_hal_power_reset(void) { host_chip_reset(HostResetSoftware); }

KovaHalNvmBootMode kova_hal_nvm_get_boot_mode(void) {
  return static_cast<KovaHalNvmBootMode>(host_chip_backup_boot_mode());
}
void kova_hal_nvm_set_boot_mode(KovaHalNvmBootMode mode) { host_chip_set_backup_boot_mode(mode); }

static void log_port_tx(const uint8_t* data, size_t size, void*) { host_chip_log_port_write(data, size); }

void kova_hal_serial_control_set_logging_config(KovaHalSerialId id, uint32_t) {
  kova_check(id == KovaHalSerialIdUsart6);
  kova_log_add_handler(KovaLogHandler{log_port_tx, nullptr});
}

const Version* kova_hal_version_get_firmware_version(void) { return version_get(); }
