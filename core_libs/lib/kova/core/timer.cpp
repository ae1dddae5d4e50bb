/*
 * Binds a C callback and its context to a kernel timer held in the same heap block. The block's
 * address is the kernel timer's id, which lets the one function handed to the kernel find the
 * block again on expiry. Start, stop and delete go to the timer task as commands, so a return from
 * them does not mean the task has acted. Freeing therefore deletes, flushes and only then releases
 * the memory.
 */
#include "kova/core/timer.h"

#include <cstdlib>

#include "kernel/kernel.h"
#include "kova/core/check.h"
#include "kova/core/event_flag.h"
#include "kova/core/kernel.h"

struct KovaTimer {
  KernelTimer container;
  KovaTimerCallback cb_func;
  void* cb_context;
};

namespace {

void timer_callback(KernelTimer* kernel_timer) {
  auto* timer = static_cast<KovaTimer*>(kernel_timer_get_id(kernel_timer));
  kova_check(timer != nullptr);
  timer->cb_func(timer->cb_context);
}

void check_context(const KovaTimer* timer) {
  kova_check(timer != nullptr);
  kova_check(!kova_kernel_is_irq_or_masked());
}

void flush_done(void* flag, uint32_t) { kova_event_flag_set(static_cast<KovaEventFlag*>(flag), 1); }

}  // namespace

KovaTimer* kova_timer_alloc(KovaTimerCallback callback, KovaTimerType type, void* context) {
  kova_check(!kova_kernel_is_irq_or_masked());
  kova_check(callback != nullptr);
  auto* timer = static_cast<KovaTimer*>(malloc(sizeof(KovaTimer)));
  timer->cb_func = callback;
  timer->cb_context = context;
  // The period is set by the start.
  kernel_timer_create_static(&timer->container, nullptr, 1, type == KovaTimerTypePeriodic, timer, timer_callback);
  return timer;
}

KovaStatus kova_timer_start(KovaTimer* timer, uint32_t ticks) {
  check_context(timer);
  // The longest period is 0xFFFFFFFE ticks.
  kova_check(ticks < 0xFFFFFFFFu);
  // A period of 0 cannot be kept by the kernel: the shortest is one tick.
  uint32_t period = ticks == 0 ? 1 : ticks;
  // Changing the period also starts a dormant timer and restarts a running one from now, so no
  // separate start command is needed.
  return kernel_timer_change_period(&timer->container, period, kKernelWaitForever) ? KovaStatusOk
                                                                                   : KovaStatusErrorResource;
}

KovaStatus kova_timer_stop(KovaTimer* timer) {
  check_context(timer);
  kova_check(kernel_timer_stop(&timer->container, kKernelWaitForever));
  return KovaStatusOk;
}

void kova_timer_free(KovaTimer* timer) {
  check_context(timer);
  kova_check(kernel_timer_delete(&timer->container, kKernelWaitForever));
  // The kernel timer lives inside the block, so the timer task must be past the delete command,
  // and past a callback in progress, before the memory goes.
  kova_timer_flush();
  free(timer);
}

void kova_timer_flush(void) {
  KovaEventFlag* flag = kova_event_flag_alloc();
  // Commands are handled in order, so flush_done runs after everything queued earlier. Called from
  // the timer task itself, the wait below would never end.
  kova_check(kernel_timer_pend_call(flush_done, flag, 0, kKernelWaitForever));
  kova_check(kova_event_flag_wait(flag, 1, KovaFlagWaitAny, KovaWaitForever) == 1);
  kova_event_flag_free(flag);
}
