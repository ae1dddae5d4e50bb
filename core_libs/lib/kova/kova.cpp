/*
 * Brings the core runtime up in two steps and prints version records to the log. kova_init must
 * come before kova_run, and both insist that the scheduler is not yet running and that no
 * interrupt is being served. Once threads run, one of them is given over to kova_background.
 */
#include "kova/kova.h"

#include "kernel/kernel.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_nvm.h"

namespace {
void kernel_assert(const char*, int) { kova_crash("FreeRTOS Assert"); }

void check_before_scheduler() {
  kova_check(!kova_kernel_is_running());
  kova_check(!kernel_in_interrupt());
}
}  // namespace

void kova_init(void) {
  check_before_scheduler();
  kernel_reset_context_enter();
  // Set ahead of the thread, log and record set-up, so that a kernel assertion raised there
  // already ends in kova_crash.
  kernel_set_assert_hook(kernel_assert);
  kova_thread_init();
  kova_log_init();
  kova_record_init();
}

void kova_run(void) {
  check_before_scheduler();
  kernel_scheduler_start();
}

void kova_background(void) { kova_thread_scrub(); }

void tessand_print_version(const char* target, const Version* version) {
  if (version == nullptr) {
    KOVA_LOG_I("Tessand", "No build info for %s", target);
    return;
  }
  KOVA_LOG_I("Tessand",
             "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s", target,
             version_get_version(version), version_get_builddate(version), version_get_githash(version),
             version_get_gitbranchnum(version), version_get_dirty_flag(version) ? " (dirty)" : "",
             version_get_gitbranch(version));
}
