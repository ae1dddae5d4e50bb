#include "kova/core/log.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_version.h"

void tessand_init(void) {
  tessand_print_version("Firmware", kova_hal_version_get_firmware_version());
  KOVA_LOG_I("Tessand", "Boot mode %d", static_cast<int>(kova_hal_nvm_get_boot_mode()));
  tessand_init_services();
  KOVA_LOG_I("Tessand", "Startup complete");
}
