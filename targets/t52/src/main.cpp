// The firmware's entry point, called by the chip's start-up code.
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/thread.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_power.h"
#include "kova_hal/kova_hal_sai.h"
#include "kova_hal/kova_hal_serial_control.h"
#include "src/platform_update.h"
#include "src/tessand.h"

// Boots in two stages: main sets up the core, kernel and early hardware, then either tries a
// pending update or starts the Init thread, which brings up the remaining hardware and the
// application once the kernel runs.
static int32_t init_task(void*) {
  kova_hal_init();
  kova_hal_sai_init();
  kova_hal_serial_control_set_logging_config(KovaHalSerialIdUsart6, 230400);
  tessand_init();
  kova_background();
}

int main(void) {
  kova_hal_init_core();
  kova_init();
  kova_hal_init_early();
  KovaThread* init = kova_thread_alloc_ex("Init", 4096, init_task, nullptr);
  kova_thread_set_priority(init, KovaThreadPriorityInit);
  if (kova_hal_nvm_get_boot_mode() == KovaHalNvmBootModeUpdate) {
    kova_delay_ms(200);
    // Cleared before the attempt, because a successful jump into the stage never returns here;
    // after a failed one, the reset below would otherwise find update mode again and loop.
    kova_hal_nvm_set_boot_mode(KovaHalNvmBootModeNormal);
    platform_boot_to_update();
    kova_hal_power_reset();
  }
  kova_thread_start(init);
  kova_run();
  // Reached only if kova_run returns.
  kova_crash("Kernel is Dead");
}
