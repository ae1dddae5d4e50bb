#include "kova_hal/kova_hal.h"

#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_flash.h"
#include "kova_hal/kova_hal_i2c.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "kova_hal/kova_hal_mpu.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_os.h"
#include "kova_hal/kova_hal_random.h"
#include "kova_hal/kova_hal_resources.h"
#include "kova_hal/kova_hal_rtc.h"
#include "kova_hal/kova_hal_sai.h"
#include "kova_hal/kova_hal_sdmmc.h"
#include "kova_hal/kova_hal_serial_control.h"
#include "kova_hal/kova_hal_spi.h"
#include "kova_hal/kova_hal_usb.h"

void kova_hal_init_early(void) {
  kova_hal_cortex_init_early();
  kova_hal_clock_init_early();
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
  kova_hal_sai_init();
}

void kova_hal_deinit_early(void) {
  kova_hal_rtc_deinit_early();
  kova_hal_i2c_deinit_early();
  kova_hal_resources_deinit_early();
  kova_hal_dma_deinit_early();
  kova_hal_bus_deinit_early();
  kova_hal_clock_deinit_early();
}
