/*
 * Keeps the debug flags and boot mode in a record in backup SRAM, which the accessors read and
 * write in place with no cached copy. The early init has to run before them: it opens write
 * access, replaces a record it does not recognise, and only then acts on the debug flag.
 */
#include "kova_hal/kova_hal_nvm.h"

#include <cstddef>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_debug.h"
#include "soc/host_chip.h"
#include "soc/host_soc_backup.h"

#define TAG "KovaHalNvm"

static_assert(offsetof(NvmData, flags) == 8 && offsetof(NvmData, boot_mode) == 12 &&
              offsetof(NvmData, fault_data) == 16 && offsetof(NvmData, switch_pos) == 20);

// The record is plain memory at the start of the backup SRAM.
static volatile NvmData* nvm(void) { return reinterpret_cast<volatile NvmData*>(host_chip_backup_sram()); }

void kova_hal_nvm_init_early(void) {
  kova_hal_bus_enable(KovaHalBusPWR);
  host_chip_set_bits(&host_chip_pwr, HostPwrDbpr, kPwrDbprDbp);
  // Waits until the write enable reads back, because the reset below may write to the backup SRAM
  // at once.
  while (!(host_chip_read(&host_chip_pwr, HostPwrDbpr) & kPwrDbprDbp)) {
  }
  // An older or newer version is not converted; its flags and boot mode are dropped.
  if (nvm()->header.magic != kKovaHalNvmMagic || nvm()->header.version != kKovaHalNvmVersion) {
    kova_hal_nvm_reset();
  }
  if (kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug)) {
    kova_hal_debug_enable();
    kova_log_set_level(KovaLogLevelDebug);
  } else {
    kova_hal_debug_disable();
    kova_log_set_level(KovaLogLevelDefault);
  }
  // The simulator's choice of log level, where it made one.
  if (host_chip_log_level() >= 0) {
    // Comes after the flag's choice so that the simulator's level wins.
    kova_log_set_level(static_cast<KovaLogLevel>(host_chip_log_level()));
  }
  // Colour codes only for a terminal: in a file or pipe they are noise.
  kova_log_set_colour(host_chip_log_terminal());
}

void kova_hal_nvm_init(void) { KOVA_LOG_I(TAG, "Init OK"); }

void kova_hal_nvm_reset(void) {
  volatile NvmData* d = nvm();
  volatile uint32_t* words = reinterpret_cast<volatile uint32_t*>(d);
  // Clears all 24 bytes as six words, padding and unused fields included.
  for (size_t i = 0; i < sizeof(NvmData) / 4; ++i) words[i] = 0;
  d->header.magic = kKovaHalNvmMagic;
  d->header.version = kKovaHalNvmVersion;
  d->flags = 0;
  d->boot_mode = KovaHalNvmBootModeNormal;
}

bool kova_hal_nvm_is_flag_set(KovaHalNvmFlag flag) {
  // Flags 0 to 2 pass; the count itself, 3, crashes.
  kova_check(flag < KovaHalNvmFlagCount);
  return (nvm()->flags & (1u << flag)) != 0;
}

void kova_hal_nvm_set_flag(KovaHalNvmFlag flag) {
  kova_check(flag < KovaHalNvmFlagCount);
  nvm()->flags = nvm()->flags | (1u << flag);
  kova_assert(kova_hal_nvm_is_flag_set(flag));
}

void kova_hal_nvm_reset_flag(KovaHalNvmFlag flag) {
  kova_check(flag < KovaHalNvmFlagCount);
  nvm()->flags = nvm()->flags & ~(1u << flag);
  kova_assert(!kova_hal_nvm_is_flag_set(flag));
}

KovaHalNvmBootMode kova_hal_nvm_get_boot_mode(void) { return static_cast<KovaHalNvmBootMode>(nvm()->boot_mode); }

// Reading does not clear the mode, so Update stays until another mode is set or the record is
// reset.
void kova_hal_nvm_set_boot_mode(KovaHalNvmBootMode mode) { nvm()->boot_mode = mode; }
