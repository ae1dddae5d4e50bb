// The crash report. It writes through the log's crash path, which reaches
// the handlers even when a thread holds the log mutex: a crash must never be
// silent.
#include "kova/core/check.h"

#include <cstdio>

#include "kernel/kernel.h"
#include "kova/core/hardware.h"
#include "kova/core/log.h"
#include "kova/core/memmgr.h"

// Ends the system with a report and brackets critical sections. A failed check arrives in the
// crash routine, which stops interrupts, saves the registers and the message word in the two
// globals here, prints them with context and heap figures, calls the board hook and halts. The
// critical section pair is separate: enter picks one of three ways to keep others out and records
// it, and exit undoes that same way. The message global keeps the raw word, so after a plain
// kova_check it holds 2, not a pointer to text.
const char* __kova_check_message = nullptr;
uint32_t __kova_check_registers[13];

namespace {

void put(const char* text) { kova_log_crash_tx(text, __builtin_strlen(text)); }

void put_number(uint32_t value, bool hex) {
  // Ten digits for the largest value, 4294967295, plus the terminator that put needs for its
  // strlen.
  char text[11];
  kova_log_u32_to_text(value, hex, text);
  put(text);
}
void put_u32(uint32_t value) { put_number(value, false); }
void put_hex(uint32_t value) { put_number(value, true); }

}  // namespace

#if defined(KOVA_CHECK_SITES)
void __kova_check_site(const char* kind, const char* condition, const char* file, int line) {
  char text[512];
  snprintf(text, sizeof text, "%s failed: %s at %s:%d\n", kind, condition, file, line);
  kova_hardware_get()->debug_trace(text);
}
#endif

__attribute__((weak)) void kova_crash_handler(void) { put("No additional crash handler defined.\r\n"); }

void __kova_crash_implementation(const char* message) {
  kernel_interrupts_disable();
  const KovaHardware* hardware = kova_hardware_get();
  hardware->save_registers(__kova_check_registers);
  // Written after save_registers so that slot 12 holds the return address of this call, which
  // leads back to the failed check.
  __kova_check_registers[12] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  __kova_check_message = message;
  uint32_t exception = kernel_active_exception();
  bool in_isr = exception != 0;

  const char* text = message;
  // The words 0, 1 and 2 do not point at text, so they must be replaced before put measures the
  // string.
  if (message == KOVA_CRASH_FATAL) {
    text = "Fatal Error";
  } else if (message == KOVA_CRASH_ASSERT) {
    text = "kova_assert failed";
  } else if (message == KOVA_CRASH_CHECK) {
    text = "kova_check failed";
  }

  put("\r\n\033[0;31m[CRASH]");
  if (in_isr) {
    put("[ISR ");
    const char* name = hardware->exception_name(exception);
    if (name != nullptr) {
      put(name);
    } else {
      put_u32(exception);
    }
    put("] ");
  } else {
    KernelTask* task = kernel_task_current();
    put("[");
    put(task != nullptr ? kernel_task_name(task) : "main");
    put("] ");
  }
  put(text);
  for (int i = 0; i < 12; ++i) {
    put("\r\n\tr");
    put_u32(static_cast<uint32_t>(i));
    put(" : ");
    put_hex(__kova_check_registers[i]);
  }
  put("\r\n\tlr : ");
  put_hex(__kova_check_registers[12]);
  if (!in_isr) {
    put("\r\n\tstack watermark: ");
    KernelTask* task = kernel_task_current();
    put_u32(task != nullptr ? kernel_task_stack_high_water(task) * 4 : 0);
  }
  put("\r\n\t     heap total: ");
  put_u32(static_cast<uint32_t>(memmgr_get_total_heap()));
  put("\r\n\t      heap free: ");
  put_u32(static_cast<uint32_t>(memmgr_get_free_heap()));
  put("\r\n\t heap watermark: ");
  put_u32(static_cast<uint32_t>(memmgr_get_minimum_free_heap()));
  put("\r\n\n");
  kova_crash_handler();
  (void)hardware->debugger_attached();
  put("\r\nSystem halted. Connect debugger for more info\r\n");
  put("\033[0m\r\n");
  hardware->debug_enable();
  hardware->halt();
  __builtin_trap();  // a halt that returned
}

// A nested enter that finds interrupts masked takes the first branch, so its exit restores the
// earlier mask instead of opening interrupts under the outer section.
__KovaCriticalInfo __kova_critical_enter(void) {
  __KovaCriticalInfo info{};
  info.kernel_running = kernel_scheduler_running();
  info.from_isr = kernel_in_interrupt() || kernel_interrupts_masked();
  if (info.from_isr) {
    info.isrm = kernel_interrupt_mask_raise();
  } else if (info.kernel_running) {
    kernel_critical_enter();
  } else {
    kernel_interrupts_disable();
  }
  return info;
}

// Chooses by the record made on entry, because the state seen now may have been changed by the
// section itself.
void __kova_critical_exit(__KovaCriticalInfo info) {
  if (info.from_isr) {
    kernel_interrupt_mask_restore(info.isrm);
  } else if (info.kernel_running) {
    kernel_critical_exit();
  } else {
    kernel_interrupts_enable();
  }
}
