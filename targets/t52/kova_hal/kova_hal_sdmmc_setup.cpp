// The card's setup by the platform: a flag set before the kernel starts, and
// an event for the services that wait for the setup's end.
#include <atomic>

#include "kova/core/event_flag.h"
#include "kova_hal/kova_hal_sdmmc.h"

namespace {

constexpr uint32_t kDone = 1;
std::atomic<bool> g_setup{false};

// Made on first use, on a firmware thread: the heap is not up at begin.
KovaEventFlag* done_flag() {
  static KovaEventFlag* flag = kova_event_flag_alloc();
  return flag;
}

}  // namespace

void kova_hal_sdmmc_setup_begin(void) { g_setup.store(true); }

void kova_hal_sdmmc_setup_end(void) {
  if (g_setup.load()) kova_event_flag_set(done_flag(), kDone);
}

void kova_hal_sdmmc_setup_wait(void) {
  if (!g_setup.load()) return;
  kova_event_flag_wait(done_flag(), kDone, KovaFlagWaitAny | KovaFlagNoClear, KovaWaitForever);
}
