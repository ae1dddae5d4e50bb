#include "kova/kova.h"

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"

namespace {
void check_before_scheduler() {
  kova_check(!kova_kernel_is_running());
  kova_check(!kova_kernel_is_irq());
}
}  // namespace

void kova_init(void) {
  check_before_scheduler();
  kova_kernel_init();
  kova_thread_init();
  kova_log_init();
  kova_record_init();
}

void kova_run(void) {
  check_before_scheduler();
  kova_kernel_start();
}

void kova_background(void) { kova_thread_scrub(); }
