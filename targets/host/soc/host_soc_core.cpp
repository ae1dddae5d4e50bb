// The Cortex-M33's own blocks: the interrupt controller with the vector
// table, the system control block (reset request, faults), the cycle
// counter, SysTick and the debug registers.
#include <algorithm>
#include <cstdio>

#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"

namespace host_chip_detail {
namespace {

constexpr uint32_t kHardFault = 3;

struct Scb {
  // Null from core_reset() until firmware writes VTOR; dispatch() ends the run if an exception is
  // taken before that.
  const HostVector* vtor;
  uint32_t prigroup;
  uint32_t shcsr;
  uint32_t cfsr;
  uint32_t hfsr;
  uint32_t mmfar;
  uint32_t bfar;
};
Scb g_scb;

// The count is not ticked but derived: base_cycles plus the time since base_ns at `hz`. A change
// of rate or a write to CYCCNT moves the base, so earlier time is never recounted at the wrong
// rate.
struct CycleCounter {
  uint64_t base_ns;
  uint64_t base_cycles;
  uint32_t hz;
  uint32_t ctrl;
};
CycleCounter g_dwt;

struct Debug {
  bool attached;
  uint32_t demcr;
  uint32_t dbgmcu_cr;
  uint32_t systick[HostSysTickRegCount];
};
Debug g_debug;

struct Nvic {
  bool enabled[kHostIrqCount];
  bool pending[kHostIrqCount];
  // The level a peripheral drives, kept apart from `pending` so that dispatch() can tell after the
  // handler whether the request is still there.
  bool line[kHostIrqCount];
  uint8_t priority[kHostIrqCount];
  // Indexed by exception number, not by interrupt number.
  uint8_t system_priority[16];
};
Nvic g_nvic;

// Cycles in `ns` at `hz`, without overflowing for long runs.
uint64_t cycles_in(uint64_t ns, uint32_t hz) {
  // Whole seconds and the rest are converted apart. 2.5 s at 160 MHz is 2 x 160,000,000 plus
  // 80,000,000, or 400,000,000 cycles. A plain ns * hz would overflow 64 bits after about 115 s at
  // that rate.
  return ns / 1'000'000'000 * hz + ns % 1'000'000'000 * hz / 1'000'000'000;
}

// `ns` must not lie before base_ns, because the subtraction is unsigned.
uint64_t cycles_at(uint64_t ns) { return g_dwt.base_cycles + cycles_in(ns - g_dwt.base_ns, g_dwt.hz); }
uint64_t cycles_now() { return cycles_at(now_ns()); }

uint32_t exception_priority(uint32_t exception) {
  if (exception >= 16 && exception < 16u + kHostIrqCount) {
    return g_nvic.priority[exception - 16];
  }
  // NMI and HardFault come before everything configurable.
  return exception <= kHardFault || exception >= 16 ? 0 : g_nvic.system_priority[exception];
}

void dispatch(void* context);

// Hands an exception that is pending (and enabled) to the kernel.
void offer(uint32_t exception) {
  // The exception number travels as the context pointer, and dispatch() turns it back into a
  // number.
  kernel_interrupt_pend(exception, static_cast<uint8_t>(exception_priority(exception)), dispatch,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(exception)));
}

// To be called after each change of `enabled` or `pending`, with a valid interrupt number. A
// pending interrupt that is disabled is withdrawn from the kernel but stays pending here, and is
// offered again once enabled.
void update(int16_t irqn) {
  uint32_t exception = static_cast<uint32_t>(irqn + 16);
  if (g_nvic.enabled[irqn] && g_nvic.pending[irqn]) {
    offer(exception);
  } else {
    kernel_interrupt_clear_pending(exception);
  }
}

void dispatch(void* context) {
  auto exception = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  HostVector vector = nullptr;
  {
    ChipLock lock(chip_mutex());
    if (exception >= 16) {
      // Cleared before the handler runs, so a request that arrives during the handler counts as a
      // new one.
      g_nvic.pending[exception - 16] = false;
    }
    vector = g_scb.vtor != nullptr ? g_scb.vtor[exception] : nullptr;
  }
  if (vector == nullptr) {
    std::fprintf(stderr, "host chip: exception %u taken with no handler in the vector table\n", exception);
    host_chip_halt();
  }
  // Called after the block above has released the lock, so the handler does not run with the chip
  // locked.
  vector();
  ChipLock lock(chip_mutex());
  if (exception >= 16) {
    int16_t irqn = static_cast<int16_t>(exception - 16);
    // A level that is still asserted is taken again.
    if (g_nvic.line[irqn]) {
      g_nvic.pending[irqn] = true;
      update(irqn);
    }
  }
}

bool valid_irq(int16_t irqn) { return irqn >= 0 && irqn < kHostIrqCount; }

// ---- Registers ----

uint32_t scb_read(void*, uint32_t reg) {
  switch (reg) {
    // The upper half reads back as the complement of the key that writes need.
    case HostScbAircr: return 0xFA05u << 16 | g_scb.prigroup << kScbAircrPriGroupShift;
    case HostScbShcsr: return g_scb.shcsr;
    case HostScbCfsr: return g_scb.cfsr;
    case HostScbHfsr: return g_scb.hfsr;
    case HostScbMmfar: return g_scb.mmfar;
    case HostScbBfar: return g_scb.bfar;
    default: return 0;
  }
}

void scb_write(void*, uint32_t reg, uint32_t value) {
  switch (reg) {
    case HostScbAircr:
      if ((value & 0xFFFF0000u) != kScbAircrVectKey) {
        return;  // writes without the key are ignored
      }
      // Stored only to be read back; exception_priority() does not split priorities into groups.
      g_scb.prigroup = (value & kScbAircrPriGroupMask) >> kScbAircrPriGroupShift;
      if (value & kScbAircrSysResetReq) {
        host_chip_reset(HostResetSoftware);
      }
      break;
    case HostScbShcsr:
      g_scb.shcsr = value & (kScbShcsrMemFaultEna | kScbShcsrBusFaultEna | kScbShcsrUsgFaultEna);
      break;
    // Write one to clear, so firmware can write back what it read to drop just those flags.
    case HostScbCfsr: g_scb.cfsr &= ~value; break;
    case HostScbHfsr: g_scb.hfsr &= ~value; break;
    default: break;
  }
}

void scb_write_address(void*, uint32_t reg, const volatile void* address) {
  // The vector table has its own write path because a host pointer can be wider than a 32-bit
  // register value.
  if (reg == HostScbVtor) {
    g_scb.vtor = static_cast<const HostVector*>(const_cast<const void*>(address));
  }
}
constexpr HostPeripheralOps kScbOps{scb_read, scb_write, scb_write_address};

uint32_t coredebug_read(void*, uint32_t reg) {
  switch (reg) {
    case HostCoreDebugDhcsr: return g_debug.attached ? kDhcsrCDebugEn : 0;
    case HostCoreDebugDemcr: return g_debug.demcr;
    default: return 0;
  }
}
void coredebug_write(void*, uint32_t reg, uint32_t value) {
  if (reg == HostCoreDebugDemcr) g_debug.demcr = value;
}
constexpr HostPeripheralOps kCoreDebugOps{coredebug_read, coredebug_write, nullptr};

uint32_t dwt_read(void*, uint32_t reg) {
  switch (reg) {
    case HostDwtCtrl: return g_dwt.ctrl;
    case HostDwtCyccnt: return static_cast<uint32_t>(cycles_now());
    default: return 0;
  }
}
void dwt_write(void*, uint32_t reg, uint32_t value) {
  if (reg == HostDwtCtrl) {
    // Kept for reading back only; the count goes on whatever CTRL holds.
    g_dwt.ctrl = value;
  } else if (reg == HostDwtCyccnt) {
    // A write makes now the new base, so the count continues from the value written.
    g_dwt.base_ns = now_ns();
    g_dwt.base_cycles = value;
  }
}
constexpr HostPeripheralOps kDwtOps{dwt_read, dwt_write, nullptr};

uint32_t systick_read(void*, uint32_t reg) { return reg < HostSysTickRegCount ? g_debug.systick[reg] : 0; }
void systick_write(void*, uint32_t reg, uint32_t value) {
  if (reg == HostSysTickVal) {
    value = 0;  // any write clears the current value
  } else if (reg == HostSysTickLoad) {
    // The reload value has 24 bits.
    value &= 0x00FFFFFFu;
  }
  if (reg < HostSysTickRegCount) g_debug.systick[reg] = value;
}
constexpr HostPeripheralOps kSysTickOps{systick_read, systick_write, nullptr};

uint32_t dbgmcu_read(void*, uint32_t reg) { return reg == HostDbgmcuCr ? g_debug.dbgmcu_cr : 0; }
void dbgmcu_write(void*, uint32_t reg, uint32_t value) {
  if (reg == HostDbgmcuCr) g_debug.dbgmcu_cr = value;
}
constexpr HostPeripheralOps kDbgmcuOps{dbgmcu_read, dbgmcu_write, nullptr};

}  // namespace

// A task ran into the guard below its stack: the data access violation that
// the MPU's stack region gives on the device.
static void stack_overflow(KernelTask*, uint32_t address) {
  // The address-valid bit makes host_chip_fault_raise() store the address in MMFAR. If firmware
  // has not enabled the MemManage fault, this arrives as a HardFault.
  host_chip_fault_raise(HostFaultMemManage, kCfsrDaccViol | kCfsrMmarValid, address);
}

void core_reset() {
  g_scb = Scb{};
  g_debug = Debug{};
  // Takes the rate from the clock tree, so clock_reset() must have run before, or the counter
  // would keep the rate from before the reset.
  g_dwt = CycleCounter{now_ns(), 0, hclk_hz(), 0};
  kernel_set_stack_overflow_hook(stack_overflow);
}

uint32_t cycle_counter_at(uint64_t ns) { return static_cast<uint32_t>(cycles_at(ns)); }

// Call once the clock tree shows the new rate, with the old one as argument. After 1 ms at 4 MHz
// this books 4,000 cycles, and only later time counts at the new rate.
void core_clock_changed(uint32_t old_hz) {
  uint64_t now = now_ns();
  g_dwt.base_cycles += cycles_in(now - g_dwt.base_ns, old_hz);
  g_dwt.base_ns = now;
  g_dwt.hz = hclk_hz();
}

void nvic_reset() {
  for (int16_t irqn = 0; irqn < kHostIrqCount; ++irqn) {
    // Requests already handed over are withdrawn as well, since clearing g_nvic alone would leave
    // them with the kernel.
    kernel_interrupt_clear_pending(static_cast<uint32_t>(irqn + 16));
  }
  g_nvic = Nvic{};
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_scb{&kScbOps, nullptr};
HostPeripheral host_chip_coredebug{&kCoreDebugOps, nullptr};
HostPeripheral host_chip_dwt{&kDwtOps, nullptr};
HostPeripheral host_chip_systick{&kSysTickOps, nullptr};
HostPeripheral host_chip_dbgmcu{&kDbgmcuOps, nullptr};

namespace {

// Of the reads from `now` on (read j at now + j * kCycleCounterReadNs), the first
// that shows `length` counted from `start`; UINT64_MAX when none will.
uint64_t reads_until(uint32_t start, uint32_t length, uint64_t now) {
  auto cycles_at = [](uint64_t t) { return g_dwt.base_cycles + cycles_in(t - g_dwt.base_ns, g_dwt.hz); };
  const uint64_t from = cycles_at(now);
  // Unsigned 32-bit subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 it
  // gives 0x20.
  const uint32_t counted = static_cast<uint32_t>(from) - start;
  if (counted >= length) return 1;
  // A stopped clock never reaches the target, and the division below needs a rate above zero.
  if (g_dwt.hz == 0) return UINT64_MAX;
  const uint64_t target = from + (length - counted);
  // A first estimate whose divisions round down. The two loops then move it to the exact first
  // read that reaches the target, never below one read.
  uint64_t j = std::max<uint64_t>(1, (target - from) * 1'000'000'000 / g_dwt.hz / kCycleCounterReadNs);
  while (cycles_at(now + j * kCycleCounterReadNs) < target) ++j;
  while (j > 1 && cycles_at(now + (j - 1) * kCycleCounterReadNs) >= target) --j;
  return j;
}

}  // namespace

// The counter's state changes only with the firmware's own writes (DWT, the
// clock tree), so its reads need no chip lock.
uint32_t host_chip_cycle_counter() { return static_cast<uint32_t>(cycles_at(spend(kCycleCounterReadNs))); }

// Advances time by as many read steps as a polling loop would need, but in one call, so the wait
// ends on the same read as polling would.
uint32_t host_chip_cycle_counter_wait(uint32_t start, uint32_t length) {
  kernel_clock_consume_steps(kCycleCounterReadNs, reads_until(start, length, now_ns()));
  return static_cast<uint32_t>(cycles_now());
}

void host_chip_nvic_enable(int16_t irqn) {
  ChipLock lock(chip_mutex());
  if (valid_irq(irqn)) {
    g_nvic.enabled[irqn] = true;
    update(irqn);
  }
}

void host_chip_nvic_disable(int16_t irqn) {
  ChipLock lock(chip_mutex());
  if (valid_irq(irqn)) {
    g_nvic.enabled[irqn] = false;
    update(irqn);
  }
}

bool host_chip_nvic_is_enabled(int16_t irqn) {
  ChipLock lock(chip_mutex());
  return valid_irq(irqn) && g_nvic.enabled[irqn];
}

void host_chip_nvic_set_pending(int16_t irqn) {
  ChipLock lock(chip_mutex());
  if (valid_irq(irqn)) {
    g_nvic.pending[irqn] = true;
    update(irqn);
  } else if (irqn >= -14 && irqn < 0) {
    // Number -14 becomes exception 2 and -1 becomes 15. These have no pending flag here, so the
    // clear and query functions below do not cover them.
    offer(static_cast<uint32_t>(irqn + 16));  // system exceptions are always enabled
  }
}

void host_chip_nvic_clear_pending(int16_t irqn) {
  ChipLock lock(chip_mutex());
  if (valid_irq(irqn)) {
    g_nvic.pending[irqn] = false;
    update(irqn);
  }
}

bool host_chip_nvic_is_pending(int16_t irqn) {
  ChipLock lock(chip_mutex());
  return valid_irq(irqn) && g_nvic.pending[irqn];
}

// Only stores the value; offer() passes it on the next time the exception is handed to the kernel.
// Four bits are kept, so 0x1F becomes 15. Numbers below -12, NMI and HardFault among them, are
// ignored because their priority is fixed.
void host_chip_nvic_set_priority(int16_t irqn, uint8_t priority) {
  ChipLock lock(chip_mutex());
  priority &= 0x0F;
  if (valid_irq(irqn)) {
    g_nvic.priority[irqn] = priority;
  } else if (irqn >= -12 && irqn < 0) {
    g_nvic.system_priority[irqn + 16] = priority;
  }
}

uint8_t host_chip_nvic_get_priority(int16_t irqn) {
  ChipLock lock(chip_mutex());
  if (valid_irq(irqn)) {
    return g_nvic.priority[irqn];
  }
  return irqn >= -12 && irqn < 0 ? g_nvic.system_priority[irqn + 16] : 0;
}

void host_chip_irq_set_line(int16_t irqn, bool asserted) {
  ChipLock lock(chip_mutex());
  // Repeating the same level does nothing, so models may report their line after each register
  // access without raising new requests.
  if (!valid_irq(irqn) || g_nvic.line[irqn] == asserted) {
    return;
  }
  g_nvic.line[irqn] = asserted;
  // A falling line also withdraws a request that has not been taken yet.
  g_nvic.pending[irqn] = asserted;
  update(irqn);
}

// Leaves the line level alone, so dispatch() does not raise the request again after the handler.
void host_chip_irq_pulse(int16_t irqn) { host_chip_nvic_set_pending(irqn); }

void host_chip_fault_raise(HostFault fault, uint32_t cfsr_bits, uint32_t address) {
  // Indexed by HostFault, whose order must also match exceptions 4, 5 and 6, as the 4 + fault
  // below relies on it.
  static constexpr uint32_t kEnable[] = {kScbShcsrMemFaultEna, kScbShcsrBusFaultEna, kScbShcsrUsgFaultEna};
  ChipLock lock(chip_mutex());
  // Flags add up until firmware clears them, and they are set before the exception is offered so
  // that the handler can read the cause.
  g_scb.cfsr |= cfsr_bits;
  if (cfsr_bits & kCfsrMmarValid) g_scb.mmfar = address;
  if (cfsr_bits & kCfsrBfarValid) g_scb.bfar = address;
  if (g_scb.shcsr & kEnable[fault]) {
    offer(4u + fault);
  } else {
    g_scb.hfsr |= kHfsrForced;  // escalated
    offer(kHardFault);
  }
}

void host_chip_set_debugger_attached(bool attached) {
  ChipLock lock(chip_mutex());
  g_debug.attached = attached;
}

__attribute__((noinline)) void host_chip_core_registers(uint32_t out[12]) {
#if defined(__x86_64__)
  uint64_t r[12];
  // The assembly gets only the address of `r`, so the memory clobber is what tells the compiler
  // that the array has been written.
  asm volatile(
      "mov %%rdi, 0(%0)\n mov %%rsi, 8(%0)\n mov %%rdx, 16(%0)\n mov %%rcx, 24(%0)\n"
      "mov %%r8, 32(%0)\n mov %%r9, 40(%0)\n mov %%rbx, 48(%0)\n mov %%rbp, 56(%0)\n"
      "mov %%r12, 64(%0)\n mov %%r13, 72(%0)\n mov %%r14, 80(%0)\n mov %%r15, 88(%0)\n"
      :
      : "r"(r)
      : "memory");
  // Host registers have 64 bits; only the low 32 are kept.
  for (int i = 0; i < 12; ++i) out[i] = static_cast<uint32_t>(r[i]);
#else
  for (int i = 0; i < 12; ++i) out[i] = 0;
#endif
}
