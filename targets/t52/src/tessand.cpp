/*
 * Hands the build's tables to the loader and the console, then turns every row of TESSAND_SERVICES
 * into a running thread. The tables go in before the first thread starts, so a service that runs
 * at once already finds them set. Thread pointers are not kept, so this code has no handle to stop
 * or join a service later.
 */
#include "src/tessand.h"

#include "firmware_applications_t52/applications.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_version.h"

#define TAG "Tessand"
#define TAG_SERVICES "SvcStartup"

void tessand_init_services(void) {
  KOVA_LOG_I(TAG_SERVICES, "Starting %d services", static_cast<int>(TESSAND_SERVICES_COUNT));
  for (size_t i = 0; i < TESSAND_SERVICES_COUNT; ++i) {
    const TessandInternalApplication& row = TESSAND_SERVICES[i];
    KOVA_LOG_D(TAG_SERVICES, "Starting service %s", row.name);
    KovaThread* thread = kova_thread_alloc_service(row.name, row.stack_size, row.app, nullptr);
    // Set between allocation and start, so the thread carries its id from its first instruction.
    kova_thread_set_appid(thread, row.appid);
    kova_thread_start(thread);
  }
}

void tessand_init(void) {
  tessand_print_version("Firmware", kova_hal_version_get_firmware_version());
  KOVA_LOG_I(TAG, "Boot mode %d", static_cast<int>(kova_hal_nvm_get_boot_mode()));
  // The loader and the console's start hook read the build's tables.
  loader_set_tables(&TESSAND_LOADER_TABLES);
  cli_commands_set_table(TESSAND_CLI_COMMANDS, TESSAND_CLI_COMMANDS_COUNT);
  tessand_init_services();
  KOVA_LOG_I(TAG, "Startup complete");
  // Every service has started: what the system holds from here on.
  size_t total = memmgr_get_total_heap();
  // The last figure is the peak: total less the lowest free level. With 1000 total, 400 free and
  // 250 at the lowest, it logs 600 of 1000, at most 750.
  KOVA_LOG_I(TAG, "Heap in use: %zu of %zu bytes, at most %zu", total - memmgr_get_free_heap(), total,
             total - memmgr_get_minimum_free_heap());
}

void tessand_print_version(const char* target, const Version* version) {
  // A missing record is logged and ends here, so the getters below are not called with null.
  if (version == nullptr) {
    KOVA_LOG_I(TAG, "No build info for %s", target);
    return;
  }
  KOVA_LOG_I(TAG, "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
             target, version_get_version(version), version_get_builddate(version), version_get_githash(version),
             version_get_gitbranchnum(version), version_get_dirty_flag(version) ? " (dirty)" : "",
             version_get_gitbranch(version));
}
