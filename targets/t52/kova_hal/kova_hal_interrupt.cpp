/*
 * Routes chip interrupts to handlers installed at run time and handles the core's own exceptions.
 * Installation fills a table indexed by interrupt id and then opens the line in the NVIC; the
 * vector entry reads the same table to make the call. The order of table writes and NVIC steps
 * keeps a line from firing into an empty entry. The fault handlers print the decoded cause and
 * then crash, and constant tables turn exception numbers into names.
 */
#include "kova_hal/kova_hal_interrupt.h"

#include <array>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_vectors.h"
#include "soc/host_chip.h"

#define TAG "KovaHalInterrupt"

namespace {

// Shared between threads, which write it in set_isr_ex, and the vector entry, which reads it in
// interrupt context. A null isr marks a free entry.
KovaHalInterruptISRPair kova_hal_interrupt_isr[KovaHalInterruptIdMax];

constexpr uint32_t kTampPriority = 0;
constexpr uint32_t kLeastUrgent = 15;

// The chip's interrupts by number; null where the chip has none.
constexpr std::array<const char*, 132> kInterruptNames = [] {
  // Value-initialised, so numbers not assigned below (28, 93, 97, 108 and 109) stay null and
  // get_name returns null for them.
  std::array<const char*, 132> n{};
  const char* first[] = {"WWDG",  "PVD_PVM", "RTC",  "RTC_S", "TAMP", "RAMCFG",
                         "FLASH", "FLASH_S", "GTZC", "RCC",   "RCC_S"};
  for (int i = 0; i < 11; ++i) n[i] = first[i];
  const char* exti[] = {"EXTI0", "EXTI1", "EXTI2",  "EXTI3",  "EXTI4",  "EXTI5",  "EXTI6",  "EXTI7",
                        "EXTI8", "EXTI9", "EXTI10", "EXTI11", "EXTI12", "EXTI13", "EXTI14", "EXTI15"};
  for (int i = 0; i < 16; ++i) n[11 + i] = exti[i];
  n[27] = "IWDG";
  const char* dma[] = {"GPDMA1_Channel0",  "GPDMA1_Channel1",  "GPDMA1_Channel2",  "GPDMA1_Channel3",
                       "GPDMA1_Channel4",  "GPDMA1_Channel5",  "GPDMA1_Channel6",  "GPDMA1_Channel7",
                       "GPDMA1_Channel8",  "GPDMA1_Channel9",  "GPDMA1_Channel10", "GPDMA1_Channel11",
                       "GPDMA1_Channel12", "GPDMA1_Channel13", "GPDMA1_Channel14", "GPDMA1_Channel15"};
  // Only channels 0 to 7 are numbered here, 29 to 36; channels 8 to 15 follow at 80 to 87, which
  // is why the array is placed in two halves.
  for (int i = 0; i < 8; ++i) n[29 + i] = dma[i];
  const char* middle[] = {"ADC1_2",   "DAC1",    "FDCAN1_IT0",   "FDCAN1_IT1", "TIM1_BRK", "TIM1_UP",  "TIM1_TRG_COM",
                          "TIM1_CC",  "TIM2",    "TIM3",         "TIM4",       "TIM5",     "TIM6",     "TIM7",
                          "TIM8_BRK", "TIM8_UP", "TIM8_TRG_COM", "TIM8_CC",    "I2C1_EV",  "I2C1_ER",  "I2C2_EV",
                          "I2C2_ER",  "SPI1",    "SPI2",         "USART1",     "USART2",   "USART3",   "UART4",
                          "UART5",    "LPUART1", "LPTIM1",       "LPTIM2",     "TIM15",    "TIM16",    "TIM17",
                          "COMP",     "OTG_HS",  "CRS",          "FMC",        "OCTOSPI1", "PWR_S3WU", "SDMMC1",
                          "SDMMC2"};
  for (int i = 0; i < 43; ++i) n[37 + i] = middle[i];
  for (int i = 0; i < 8; ++i) n[80 + i] = dma[8 + i];
  n[88] = "I2C3_EV";
  n[89] = "I2C3_ER";
  n[90] = "SAI1";
  n[91] = "SAI2";
  n[92] = "TSC";
  n[94] = "RNG";
  n[95] = "FPU";
  n[96] = "HASH";
  n[98] = "LPTIM3";
  n[99] = "SPI3";
  n[100] = "I2C4_ER";
  n[101] = "I2C4_EV";
  n[102] = "MDF1_FLT0";
  n[103] = "MDF1_FLT1";
  n[104] = "MDF1_FLT2";
  n[105] = "MDF1_FLT3";
  n[106] = "UCPD1";
  n[107] = "ICACHE";
  n[110] = "LPTIM4";
  const char* last[] = {
      "DCACHE1", "ADF1",      "ADC4",     "LPDMA1_Channel0", "LPDMA1_Channel1", "LPDMA1_Channel2", "LPDMA1_Channel3",
      "DMA2D",   "DCMI_PSSI", "OCTOSPI2", "MDF1_FLT4",       "MDF1_FLT5",       "CORDIC",          "FMAC",
      "LSECSSD", "USART6",    "I2C5_ER",  "I2C5_EV",         "I2C6_ER",         "I2C6_EV",         "HSPI1"};
  // The last name lands at 111 + 20 = 131, the end of the array. Since this runs at compile time,
  // an index past it would not build.
  for (int i = 0; i < 21; ++i) n[111 + i] = last[i];
  return n;
}();

struct ExceptionName {
  uint32_t number;
  const char* name;
};
// clang-format off
constexpr ExceptionName kExceptionNames[] = {
    {2, "NMI"}, {3, "HardFault"}, {4, "MemMgmt"},  {5, "BusFault"}, {6, "UsageFault"},
    {11, "SVC"}, {12, "DebugMon"}, {14, "PendSV"}, {15, "SysTick"},
};
// clang-format on

// ---- Fault reports ----
// They go out on the crash routine's path, which reaches the log outputs
// whoever holds the log's lock: the report must not be lost to a thread
// that faulted in the middle of a line.

void put(const char* text) { kova_log_crash_tx(text, __builtin_strlen(text)); }

// Prints eight digits, highest nibble first, with leading zeros: 0x1A2C comes out as 00001a2c. It
// uses just a stack buffer, since the heap may be unusable after a fault.
void put_hex8(uint32_t value) {
  char digits[9];
  for (int i = 0; i < 8; ++i) {
    digits[i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
  }
  digits[8] = 0;
  put(digits);
}

struct CauseText {
  uint32_t bit;
  const char* text;
};

// Several bits can be set at once, so the loop goes on after a match and prints each cause found.
void put_causes(uint32_t cfsr, const CauseText* causes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (cfsr & causes[i].bit) {
      put(causes[i].text);
    }
  }
}

// clang-format off
constexpr CauseText kMemCauses[] = {
    {kCfsrMLspErr, " - lazy stacking for exception entry\r\n"},
    {kCfsrMStkErr, " - stacking for exception entry\r\n"},
    {kCfsrMUnstkErr, " - unstacking for exception return\r\n"},
    {kCfsrDaccViol, " - data access violation\r\n"},
    {kCfsrIaccViol, " - instruction access violation\r\n"},
};
// clang-format on
// clang-format off
constexpr CauseText kBusCauses[] = {
    {kCfsrLspErr, " - lazy stacking for exception entry\r\n"},
    {kCfsrStkErr, " - stacking for exception entry\r\n"},
    {kCfsrUnstkErr, " - unstacking for exception return\r\n"},
    {kCfsrImpreciseErr, " - imprecise data access\r\n"},
    {kCfsrPreciseErr, " - precise data access\r\n"},
    {kCfsrIBusErr, " - instruction\r\n"},
};
// clang-format on
// clang-format off
constexpr CauseText kUsageCauses[] = {
    {kCfsrDivByZero, " - division by zero\r\n"}, {kCfsrUnaligned, " - unaligned access\r\n"},
    {kCfsrStkOf, " - stack overflow\r\n"},      {kCfsrNoCp, " - no coprocessor\r\n"},
    {kCfsrInvPc, " - invalid PC\r\n"},          {kCfsrInvState, " - invalid state\r\n"},
    {kCfsrUndefInstr, " - undefined instruction\r\n"},
};
// clang-format on

// The MPU's no-access region covers the first MiB: an access there is a
// null-pointer use, one above it the running task's stack guard.
constexpr uint32_t kNullRegionEnd = 0x100000;

// One register holds the status of the memory, bus and usage faults together; each handler picks
// out its own bits through its cause table.
uint32_t cfsr() { return host_chip_read(&host_chip_scb, HostScbCfsr); }

}  // namespace

// ---- Vector entries ----

void kova_hal_interrupt_vector_entry(KovaHalInterruptId id) {
  // Works on a copy, so a handler that removes itself does not change the function or context of
  // the call in progress.
  const KovaHalInterruptISRPair pair = kova_hal_interrupt_isr[id];
  kova_check(pair.isr != nullptr);
  pair.isr(pair.context);
}

void kova_hal_interrupt_nmi_handler(void) {
  if (host_chip_read(&host_chip_rcc, HostRccCifr) & kRccCifrHseCssF) {
    // The clock security flag keeps the NMI asserted until it is cleared, so this comes before the
    // slower logging and reset. An NMI without the flag returns with nothing done.
    host_chip_write(&host_chip_rcc, HostRccCicr, kRccCicrHseCssC);
    KOVA_LOG_E(TAG, "HSE CSS fired: resetting system");
    kova_hal_cortex_system_reset();
  }
}

void kova_hal_interrupt_tamp_handler(void) {
  uint32_t bdcr = host_chip_read(&host_chip_rcc, HostRccBdcr);
  if (!(bdcr & kRccBdcrLseCssD)) {
    return;
  }
  // Detection is switched off before the oscillator is judged by its ready bit. If the LSE still
  // runs, the alarm is only logged and detection is switched on again at the end, otherwise later
  // failures would go unnoticed.
  host_chip_clear_bits(&host_chip_rcc, HostRccBdcr, kRccBdcrLseCssOn);
  if (!(host_chip_read(&host_chip_rcc, HostRccBdcr) & kRccBdcrLseRdy)) {
    KOVA_LOG_E(TAG, "LSE CSS fired: resetting system");
    kova_hal_cortex_system_reset();
  }
  KOVA_LOG_E(TAG, "LSE CSS fired: but LSE is alive");
  host_chip_set_bits(&host_chip_rcc, HostRccBdcr, kRccBdcrLseCssOn);
}

// Reached mainly when a fault cannot be taken by its own handler, for example one raised inside a
// fault handler of the same priority.
void kova_hal_interrupt_hard_fault_handler(void) { kova_crash("HardFault"); }

void kova_hal_interrupt_mem_manage_handler(void) {
  uint32_t status = cfsr();
  put("\r\n\033[0;31mMem fault:\r\n");
  put_causes(status, kMemCauses, std::size(kMemCauses));
  // MMFAR holds a meaningful address only while this bit is set; stacking faults, for one, leave
  // it invalid.
  if (status & kCfsrMmarValid) {
    uint32_t address = host_chip_read(&host_chip_scb, HostScbMmfar);
    put(" -- at 0x");
    put_hex8(address);
    put("\r\n");
    // The comparison is with the whole no-access region, so a null structure pointer with a member
    // offset also counts: 0x00000010 is reported as NULL, 0x20000000 as an MPU fault.
    put(address < kNullRegionEnd ? " -- NULL pointer dereference" : " -- MPU fault, possibly stack overflow");
  }
  put("\033[0m\r\n");
  kova_crash("MemManage");
}

void kova_hal_interrupt_bus_fault_handler(void) {
  uint32_t status = cfsr();
  put("\r\n\033[0;31mBus fault:\r\n");
  put_causes(status, kBusCauses, std::size(kBusCauses));
  // An imprecise error leaves no address, as the access had already left the core when the error
  // came back.
  if (status & kCfsrBfarValid) {
    uint32_t address = host_chip_read(&host_chip_scb, HostScbBfar);
    put(" -- at 0x");
    put_hex8(address);
    put("\r\n");
    if (address == 0) {
      put(" -- NULL pointer dereference");
    }
  }
  put("\033[0m\r\n");
  kova_crash("BusFault");
}

void kova_hal_interrupt_usage_fault_handler(void) {
  uint32_t status = cfsr();
  put("\r\n\033[0;31mUsage fault\r\n");
  put_causes(status, kUsageCauses, std::size(kUsageCauses));
  put("\033[0m");
  kova_crash("UsageFault");
}

void kova_hal_interrupt_debug_mon_handler(void) {}

// init masks the FPU's exceptions, so arriving here means that something enabled one later.
void kova_hal_interrupt_fpu_handler(void) { kova_crash("FpuFault"); }

// ---- Installing handlers ----

uint8_t kova_hal_nvic_encode_priority(uint32_t preemption, uint32_t sub_priority) {
  constexpr uint32_t kPriorityBits = 4;
  // The grouping divides the 4 implemented bits. With grouping 3, preemption gets 7 - 3 = 4 bits
  // and sub-priority none, so priority 10 stays 10. With grouping 5 each gets 2 bits, so
  // preemption 1 and sub-priority 3 give 1 << 2 | 3 = 7. Bits that do not fit are masked off.
  uint32_t grouping = (host_chip_read(&host_chip_scb, HostScbAircr) & kScbAircrPriGroupMask) >> kScbAircrPriGroupShift;
  uint32_t preemption_bits = 7 - grouping > kPriorityBits ? kPriorityBits : 7 - grouping;
  uint32_t sub_bits = grouping + kPriorityBits < 7 ? 0 : grouping + kPriorityBits - 7;
  return static_cast<uint8_t>(((preemption & ((1u << preemption_bits) - 1)) << sub_bits) |
                              (sub_priority & ((1u << sub_bits) - 1)));
}

void kova_hal_nvic_enable(int16_t irqn) { host_chip_nvic_enable(irqn); }

void kova_hal_interrupt_init(void) {
  // Priority 0 lies outside the range the kernel masks, so a failing LSE is noticed even inside a
  // kernel critical section.
  host_chip_nvic_set_priority(kHostIrqTamp, kova_hal_nvic_encode_priority(kTampPriority, 0));
  host_chip_nvic_enable(kHostIrqTamp);
  // At the lowest urgency PendSV waits until the other active handlers have finished.
  host_chip_nvic_set_priority(kHostIrqPendSV, kova_hal_nvic_encode_priority(kLeastUrgent, 0));
  host_chip_nvic_set_priority(kHostIrqFpu, kova_hal_nvic_encode_priority(kLeastUrgent, 0));
  host_chip_nvic_enable(kHostIrqFpu);
  host_chip_clear_bits(&host_chip_syscfg, HostSyscfgFpuImr, kSyscfgFpuImrMask);
  // Without these enables the three faults would escalate to HardFault, whose handler prints no
  // cause.
  host_chip_set_bits(&host_chip_scb, HostScbShcsr, kScbShcsrMemFaultEna | kScbShcsrBusFaultEna | kScbShcsrUsgFaultEna);
  KOVA_LOG_I(TAG, "Init OK");
}

void kova_hal_interrupt_set_isr_ex(KovaHalInterruptId index, KovaHalInterruptPriority priority, KovaHalInterruptISR isr,
                                   void* context) {
  kova_check(index < KovaHalInterruptIdMax);
  // Accepts -3 to 3 and 6, on removal too. The line below turns them into NVIC priorities: Lowest
  // gives 13, Normal 10, Highest 7 and KamiSama 4.
  kova_check((priority >= KovaHalInterruptPriorityLowest && priority <= KovaHalInterruptPriorityHighest) ||
             priority == KovaHalInterruptPriorityKamiSama);
  uint32_t nvic_priority = static_cast<uint32_t>(10 - priority);
  int16_t irqn = kova_hal_interrupt_irqn[index];
  if (isr != nullptr) {
    // A second install without a removal between is a programming error.
    kova_check(kova_hal_interrupt_isr[index].isr == nullptr);
  } else {
    // The line is closed before the entry is emptied, since an interrupt in between would fail the
    // vector entry's check. Clearing the pending bit drops an event that was latched but not yet
    // served.
    host_chip_nvic_disable(irqn);
    host_chip_nvic_clear_pending(irqn);
  }
  kova_hal_interrupt_isr[index] = KovaHalInterruptISRPair{isr, context};
  // Makes the table entry visible before the line is enabled below; the vector entry may run
  // immediately after that.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (isr != nullptr) {
    // Drops an event latched while the line was closed. A source that still asserts its request
    // becomes pending again.
    host_chip_nvic_clear_pending(irqn);
    host_chip_nvic_set_priority(irqn, kova_hal_nvic_encode_priority(nvic_priority, 0));
    host_chip_nvic_enable(irqn);
  }
}

void kova_hal_interrupt_set_isr(KovaHalInterruptId index, KovaHalInterruptISR isr, void* context) {
  // The kernel's state is looked at once, at installation. For a removal the priority has no
  // effect beyond passing the range check.
  KovaHalInterruptPriority priority =
      kova_kernel_is_running() ? KovaHalInterruptPriorityNormal : KovaHalInterruptPriorityKamiSama;
  kova_hal_interrupt_set_isr_ex(index, priority, isr, context);
}

uint32_t kova_hal_interrupt_get_time_in_isr_total(void) { return 0; }

const char* kova_hal_interrupt_get_name(uint32_t exception_number) {
  // Numbers from 16 up are chip interrupts: 64 gives 64 - 16 = 48, "TIM5", while 148 gives 132,
  // one past the table, and so null. Below 16 the core's list is searched, and numbers such as 0
  // or 7 that are not in it also end as null.
  if (exception_number >= 16) {
    uint32_t irqn = exception_number - 16;
    return irqn < kInterruptNames.size() ? kInterruptNames[irqn] : nullptr;
  }
  for (const ExceptionName& e : kExceptionNames) {
    if (e.number == exception_number) {
      return e.name;
    }
  }
  return nullptr;
}
