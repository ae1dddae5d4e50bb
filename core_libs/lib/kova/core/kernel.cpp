/*
 * Adapts the kernel's calls to the runtime's rules: a failed kernel assertion becomes a crash, and
 * a delay sleeps where a task may block. The context queries decide that, and kova_delay_ms uses
 * them to pick between a tick delay and a busy wait.
 */
#include "kova/core/kernel.h"

#include "kernel/kernel.h"
#include "kova/core/check.h"
#include "kova/core/hardware.h"

namespace {
void kernel_assert(const char*, int) { kova_crash("FreeRTOS Assert"); }
}  // namespace

void kova_kernel_init(void) {
  kernel_reset_context_enter();
  kernel_set_assert_hook(kernel_assert);
}
void kova_kernel_start(void) { kernel_scheduler_start(); }

bool kova_kernel_is_irq(void) { return kernel_in_interrupt(); }

bool kova_kernel_is_irq_or_masked(void) {
  if (kernel_in_interrupt()) {
    return true;
  }
  // A mask counts only once the scheduler runs, so start-up code can still log with interrupts
  // masked.
  return kernel_scheduler_running() && kernel_interrupts_masked();
}

bool kova_kernel_is_running(void) { return kernel_scheduler_running(); }
uint32_t kova_kernel_get_tick_frequency(void) { return kKernelTickHz; }
uint32_t kova_get_tick(void) { return kernel_tick_count(); }
uint32_t kova_ms_to_ticks(uint32_t ms) { return ms; }

void kova_delay_tick(uint32_t ticks) {
  kova_check(!kova_kernel_is_irq_or_masked());
  KernelTask* current = kernel_task_current();
  kova_check(current != nullptr && kernel_task_priority_get(current) != 0);
  kernel_task_delay(ticks);
}

void kova_delay_ms(uint32_t ms) {
  if (kova_kernel_is_running() && !kova_kernel_is_irq_or_masked()) {
    // One more tick, so that at least `ms` whole milliseconds pass.
    if (ms != 0 && ms < 0xFFFFFFFEu) {
      ++ms;
    }
    kova_delay_tick(ms);
    return;
  }
  // No task can sleep here, so the wait spins; 0 returns at once.
  if (ms != 0) {
    kova_delay_us(ms * 1000);
  }
}

void kova_delay_us(uint32_t us) { kova_hardware_get()->delay_us(us); }
