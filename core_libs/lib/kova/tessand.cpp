#include "firmware_applications_t52/applications.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_version.h"

// Here, not beside the runtime's own calls: only the firmware's boot pulls
// in the service table and, through it, every service.
void tessand_init_services(void) {
  KOVA_LOG_I("SvcStartup", "Starting %d services", static_cast<int>(TESSAND_SERVICES_COUNT));
  for (size_t i = 0; i < TESSAND_SERVICES_COUNT; ++i) {
    const TessandInternalApplication& row = TESSAND_SERVICES[i];
    KOVA_LOG_D("SvcStartup", "Starting service %s", row.name);
    KovaThread* thread = kova_thread_alloc_service(row.name, row.stack_size, row.app, nullptr);
    kova_thread_set_appid(thread, row.appid);
    kova_thread_start(thread);
  }
}

void tessand_init(void) {
  tessand_print_version("Firmware", kova_hal_version_get_firmware_version());
  KOVA_LOG_I("Tessand", "Boot mode %d", static_cast<int>(kova_hal_nvm_get_boot_mode()));
  tessand_init_services();
  KOVA_LOG_I("Tessand", "Startup complete");
  // Every service has started: what the system holds from here on.
  size_t total = memmgr_get_total_heap();
  KOVA_LOG_I("Tessand", "Heap in use: %zu of %zu bytes, at most %zu", total - memmgr_get_free_heap(), total,
             total - memmgr_get_minimum_free_heap());
}
