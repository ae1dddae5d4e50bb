#include "kova_hal/kova_hal_os.h"

#include "kernel/kernel.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_mpu.h"
#include "kova_hal/kova_hal_power.h"
#include "soc/host_chip.h"
#include "soc/host_soc_mpu.h"

#define TAG "KovaHalOs"

namespace {
// The kernel port calls these: the idle hook from the idle task, the tick
// from the tick interrupt, the stack guard at every task switch.
void switched_in(void* stack) { kova_hal_mpu_set_stack_protection(static_cast<uint32_t*>(stack)); }
}  // namespace

void kova_hal_os_init(void) {
  static const KernelPortHooks hooks{vPortSuppressTicksAndSleep, kova_hal_os_tick, switched_in};
  kernel_set_port_hooks(&hooks);
  KOVA_LOG_I(TAG, "Init OK");
}

void kova_hal_os_tick(void) {}

extern "C" void vPortSuppressTicksAndSleep(uint32_t) {
  if (!kova_hal_power_sleep_available()) {
    host_chip_wait_for_interrupt();
  }
}
