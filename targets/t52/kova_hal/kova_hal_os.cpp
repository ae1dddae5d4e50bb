#include "kova_hal/kova_hal_os.h"

#include "chip/host_chip.h"
#include "chip/host_chip_mpu.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_power.h"

#define TAG "KovaHalOs"

void kova_hal_os_init(void) { KOVA_LOG_I(TAG, "Init OK"); }

void kova_hal_os_tick(void) {}

extern "C" void vPortSuppressTicksAndSleep(uint32_t) {
  if (!kova_hal_power_sleep_available()) {
    host_chip_wait_for_interrupt();
  }
}
