/*
 * Provides timing from the core's cycle counter and the ways out of this firmware: reset, jump and
 * halt. Delays and timers share one conversion from microseconds to cycles, which reads the
 * current core clock, and one unsigned comparison of elapsed cycles. The early initialisation must
 * run first, since it starts the counter that the waits depend on.
 */
#include "kova_hal/kova_hal_cortex.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_vectors.h"
#include "soc/host_chip.h"

namespace {

// Indexed by KovaHalCortexJumpType, so the order must follow that enum.
constexpr uintptr_t kJumpAddress[] = {0x0BF90000u, 0x20000000u, 0x08000000u};
constexpr int16_t kNvicInterrupts = 5 * 32;

// Whole megahertz only: 4 after reset, 160 at full speed. Below 1 MHz this would be 0 and
// span_cycles would divide by it.
uint32_t cycles_per_us() { return kova_hal_clock_core_hz / 1'000'000; }

uint32_t span_cycles(uint32_t us) {
  uint32_t c = cycles_per_us();
  // Keeps the product within 32 bits. At 160 MHz the limit is 26,843,545, so 26,843,544 us is the
  // longest span accepted.
  kova_check(us < 0xFFFFFFFFu / c);
  return us * c;
}

}  // namespace

void kova_hal_cortex_init_early(void) {
  // The device's start-up code has pointed the core at the vector table
  // before main; here the chip learns it first thing.
  kova_hal_vectors_install();
  // The trace enable comes first because the cycle counter belongs to the trace block.
  host_chip_set_bits(&host_chip_coredebug, HostCoreDebugDemcr, kDemcrTrcEna | kDemcrMonEn);
  host_chip_set_bits(&host_chip_dwt, HostDwtCtrl, kDwtCtrlCycCntEna);
  host_chip_write(&host_chip_dwt, HostDwtCyccnt, 0);
  host_chip_set_bits(&host_chip_flash, HostFlashAcr, kFlashAcrPrftEn);
  // The way selection can be changed only while the cache is off, so it precedes the enable.
  host_chip_clear_bits(&host_chip_icache, HostIcacheCr, kIcacheCrWaySel);
  host_chip_set_bits(&host_chip_icache, HostIcacheCr, kIcacheCrEn);
}

uint32_t kova_hal_cortex_instructions_per_microsecond(void) { return cycles_per_us(); }

uint32_t kova_hal_cortex_cycle_count(void) { return host_chip_cycle_counter(); }

void kova_hal_cortex_delay_us(uint32_t microseconds) {
  uint32_t length = span_cycles(microseconds);
  uint32_t start = host_chip_cycle_counter();
  // The loop of reads in one wait, read by read as the core would make them.
  while (host_chip_cycle_counter_wait(start, length) - start < length) {
  }
}

KovaHalCortexTimer kova_hal_cortex_timer_get(uint32_t timeout_us) {
  // The length is fixed in cycles here; a later change of core clock alters how long the timer
  // really lasts.
  uint32_t length = span_cycles(timeout_us);
  return KovaHalCortexTimer{host_chip_cycle_counter(), length};
}

bool kova_hal_cortex_timer_is_expired(KovaHalCortexTimer timer) {
  // With start 0xFFFFFF00 and a count of 0x100 the difference is 0x200, despite the wrap. After
  // 2^32 cycles it begins again at zero, so an expired timer left unread that long can look
  // unexpired.
  return host_chip_cycle_counter() - timer.start >= timer.value;
}

bool kova_hal_cortex_timer_wait(KovaHalCortexTimer timer) {
  return host_chip_cycle_counter_wait(timer.start, timer.value) - timer.start >= timer.value;
}

void kova_hal_cortex_system_reset(void) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // AIRCR takes a write only with its key, and the write replaces the whole register, so the
  // priority grouping is read first and put back.
  uint32_t grouping = host_chip_read(&host_chip_scb, HostScbAircr) & kScbAircrPriGroupMask;
  host_chip_write(&host_chip_scb, HostScbAircr, kScbAircrVectKey | grouping | kScbAircrSysResetReq);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (;;) {
  }
}

void kova_hal_cortex_disable_irq(void) { host_chip_disable_irq(); }

void kova_hal_cortex_jump(KovaHalCortexJumpType type) {
  // Interrupts go off first so that no handler runs while its sources are being shut down. SysTick
  // is a core exception outside the NVIC's range, so it is stopped separately from the loop.
  host_chip_disable_irq();
  host_chip_write(&host_chip_systick, HostSysTickCtrl, 0);
  for (int16_t irqn = 0; irqn < kNvicInterrupts; ++irqn) {
    host_chip_nvic_disable(irqn);
    host_chip_nvic_clear_pending(irqn);
  }
  // The USB-C dead-battery pull-downs come back for the next image.
  host_chip_clear_bits(&host_chip_pwr, HostPwrUcpdr, kPwrUcpdrDbDis);
  // The cache is emptied, and the end of that awaited, before it is turned off, so no old lines
  // remain for the next image.
  host_chip_set_bits(&host_chip_icache, HostIcacheCr, kIcacheCrCacheInv);
  while (host_chip_read(&host_chip_icache, HostIcacheSr) & kIcacheSrBusyF) {
  }
  host_chip_clear_bits(&host_chip_icache, HostIcacheCr, kIcacheCrEn);
  if (type > KovaHalCortexJumpFlash) {
    kova_crash("Invalid parameter");
  }
  uintptr_t address = kJumpAddress[type];
  host_chip_write_address(&host_chip_scb, HostScbVtor, reinterpret_cast<const volatile void*>(address));
  // Main stack from the image's word 0, on at its word 1: the chip leaves
  // this firmware here.
  host_chip_jump(address);
  // Reached only if the jump returns; it keeps the promise of [[noreturn]].
  kova_crash("Jump failed");
}

void kova_hal_cortex_save_registers(uint32_t registers[12]) { host_chip_core_registers(registers); }

bool kova_hal_cortex_debugger_attached(void) {
  return (host_chip_read(&host_chip_coredebug, HostCoreDebugDhcsr) & kDhcsrCDebugEn) != 0;
}

void kova_hal_cortex_halt(void) {
  host_chip_disable_irq();
  host_chip_halt();
}
