// The hardware modules still to come, standing in with the least the rest
// of the system needs: the boot mode word, the build record, the power
// controller's clock and the simulator's log level (both the NVM start's
// work on the device). Everything else does nothing yet.
#include "kova_hal/kova_hal_standin.h"

#include "chip/host_chip.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_version.h"

void kova_hal_os_init(void) {}
void kova_hal_spi_config_init_early(void) {}
void kova_hal_spi_config_init(void) {}
void kova_hal_i2c_init_early(void) {}
void kova_hal_i2c_init(void) {}
void kova_hal_i2c_deinit_early(void) {}
void kova_hal_rtc_init_early(void) {}
void kova_hal_rtc_init(void) {}
void kova_hal_rtc_deinit_early(void) {}
void kova_hal_mpu_init(void) {}
void kova_hal_sdmmc_init(bool) {}
void kova_hal_random_init(void) {}
void kova_hal_flash_init(void) {}
void kova_hal_usb_init(void) {}
void kova_hal_sai_init(void) {}

void kova_hal_nvm_init_early(void) {
  kova_hal_bus_enable(KovaHalBusPWR);
  if (host_chip_log_level() >= 0) {
    kova_log_set_level(static_cast<KovaLogLevel>(host_chip_log_level()));
  }
}
void kova_hal_nvm_init(void) {}

KovaHalNvmBootMode kova_hal_nvm_get_boot_mode(void) {
  return static_cast<KovaHalNvmBootMode>(host_chip_backup_boot_mode());
}
void kova_hal_nvm_set_boot_mode(KovaHalNvmBootMode mode) { host_chip_set_backup_boot_mode(mode); }

const Version* kova_hal_version_get_firmware_version(void) { return version_get(); }
