// Handlers bound at run time, the priority scale, masking, names and the
// fault reports as they reach the log.
#include <gtest/gtest.h>

#include "hal_core_fixture.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal.h"
#include "kova_hal/kova_hal_interrupt.h"

namespace {

using ::testing::ExitedWithCode;

// Raises interrupt lines and faults on the simulated chip and checks which handler runs, at what
// priority, and what the log says when the system stops. USART3's line is the sample: a test
// installs `record` for it, asserts the line and lets the kernel take it. `record` notes each call
// in g_seen and lowers the line again, since a line left up is taken again after every return.
// Tests that count calls therefore reset g_seen first. Cases that end the run are death tests,
// matched on exit code and logged text.
constexpr int16_t kUsart3Irq = 63;

// What the handler saw on its last call, plus how many calls it should take before lowering the
// line.
struct Seen {
  int calls = 0;
  bool in_interrupt = false;
  uint32_t exception = 0;
  // With 1, the first call lowers the line; a larger value makes the interrupt repeat.
  int deassert_after = 1;
};
Seen g_seen;

// The context must be a Seen. It reads the kernel's state while the handler is active, because the
// answers would differ once it has returned.
void record(void* context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->in_interrupt = kernel_in_interrupt();
  seen->exception = kernel_active_exception();
  if (seen->calls >= seen->deassert_after) host_chip_irq_set_line(kUsart3Irq, false);
}

using InterruptTest = HalCoreTest;

TEST_F(InterruptTest, AHandlerRunsInInterruptContextWithItsExceptionNumber) {
  g_seen = Seen{};
  run_thread([] { kova_hal_interrupt_set_isr(KovaHalInterruptIdUsart3, record, &g_seen); });
  EXPECT_EQ(host_chip_nvic_get_priority(kUsart3Irq), 10u);  // Normal once the kernel runs
  host_chip_irq_set_line(kUsart3Irq, true);
  kernel_run_until_idle();
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(g_seen.in_interrupt);
  // The first 16 exception numbers belong to the core, so chip interrupt 63 is exception 79.
  EXPECT_EQ(g_seen.exception, 16u + kUsart3Irq);
}

TEST_F(InterruptTest, ALineStillAssertedWhenTheHandlerReturnsIsTakenAgain) {
  g_seen = Seen{};
  // The first two calls return with the line still up, so the interrupt is taken two more times.
  g_seen.deassert_after = 3;
  run_thread([] { kova_hal_interrupt_set_isr(KovaHalInterruptIdUsart3, record, &g_seen); });
  host_chip_irq_set_line(kUsart3Irq, true);
  kernel_run_until_idle();
  EXPECT_EQ(g_seen.calls, 3);
}

// KamiSama (NVIC 4) is above the kernel's mask on the device; the host
// kernel holds every interrupt back while its mask is raised, so it is not
// in this table.
TEST_F(InterruptTest, CriticalSectionsHoldInterruptsBackUntilTheyEnd) {
  struct Row {
    KovaHalInterruptPriority priority;
    uint8_t nvic;
    // Calls expected while the critical section is still held.
    int calls_inside;
  };
  static constexpr Row rows[] = {
      {KovaHalInterruptPriorityLowest, 13, 0},
      {KovaHalInterruptPriorityNormal, 10, 0},
      {KovaHalInterruptPriorityHighest, 7, 0},
  };
  for (const Row& row : rows) {
    // Static so that the lambda, which captures nothing, can reach the row.
    static const Row* current;
    current = &row;
    g_seen = Seen{};
    run_thread([] {
      kova_hal_interrupt_set_isr_ex(KovaHalInterruptIdUsart3, current->priority, record, &g_seen);
      EXPECT_EQ(host_chip_nvic_get_priority(kUsart3Irq), current->nvic);
      KOVA_CRITICAL_ENTER();
      host_chip_irq_set_line(kUsart3Irq, true);
      // Gives the interrupt time to be taken if the section did not hold it back; without the
      // wait, a count of 0 would prove little.
      kova_delay_us(10);
      EXPECT_EQ(g_seen.calls, current->calls_inside) << int(current->priority);
      KOVA_CRITICAL_EXIT();
      // The pending interrupt is taken as the section ends, before the next statement runs.
      EXPECT_EQ(g_seen.calls, 1);
      // Frees the slot, since the next row's install would otherwise be refused.
      kova_hal_interrupt_set_isr(KovaHalInterruptIdUsart3, nullptr, nullptr);
    });
  }
}

TEST_F(InterruptTest, ASlotHoldsOneHandlerUntilItIsRemoved) {
  run_thread([] {
    kova_hal_interrupt_set_isr(KovaHalInterruptIdUsart3, nullptr, nullptr);  // never installed: fine
    EXPECT_FALSE(host_chip_nvic_is_enabled(kUsart3Irq));
    kova_hal_interrupt_set_isr(KovaHalInterruptIdUsart3, record, &g_seen);
    EXPECT_TRUE(host_chip_nvic_is_enabled(kUsart3Irq));
    kova_hal_interrupt_set_isr(KovaHalInterruptIdUsart3, nullptr, nullptr);
    EXPECT_FALSE(host_chip_nvic_is_enabled(kUsart3Irq));
    // Installing again works because the slot was emptied, and it leaves the slot taken for the
    // refusal checked below.
    kova_hal_interrupt_set_isr(KovaHalInterruptIdUsart3, record, &g_seen);
  });
  EXPECT_EXIT((log_to_stderr(), kova_hal_interrupt_set_isr(KovaHalInterruptIdUsart3, record, &g_seen)),
              ExitedWithCode(86), "kova_check failed");
}

TEST_F(InterruptTest, KamiSamaIsNvicFourAndOutOfScaleIdsAndPrioritiesAreRefused) {
  kova_hal_interrupt_set_isr_ex(KovaHalInterruptIdUsart3, KovaHalInterruptPriorityKamiSama, record, &g_seen);
  EXPECT_EQ(host_chip_nvic_get_priority(kUsart3Irq), 4u);
  // The slot must be empty here, or the calls below would be refused for the handler already in
  // place and not for their priority.
  kova_hal_interrupt_set_isr(KovaHalInterruptIdUsart3, nullptr, nullptr);
  for (int priority : {4, 5, 7, -4}) {
    EXPECT_EXIT((log_to_stderr(),
                 kova_hal_interrupt_set_isr_ex(KovaHalInterruptIdUsart3,
                                               static_cast<KovaHalInterruptPriority>(priority), record, &g_seen)),
                ExitedWithCode(86), "kova_check failed")
        << priority;
  }
  // The Max identifier marks the end of the range and is not a slot itself.
  EXPECT_EXIT((log_to_stderr(), kova_hal_interrupt_set_isr(KovaHalInterruptIdMax, record, &g_seen)), ExitedWithCode(86),
              "kova_check failed");
}

TEST_F(InterruptTest, AnInterruptWithNoHandlerStopsTheSystem) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        host_chip_nvic_enable(kUsart3Irq);
        host_chip_irq_set_line(kUsart3Irq, true);
        kernel_run_until_idle();
      },
      ExitedWithCode(86), "\\[CRASH\\]\\[ISR USART3\\] kova_check failed");
}

// The argument is an exception number, so chip interrupts are written as 16 plus their own number.
// Rows with nullptr are numbers that have no name; the lookup must return null for those and not a
// neighbour's name.
TEST(KovaHalInterruptNames, ExceptionsAndChipInterruptsByNumber) {
  struct Row {
    uint32_t exception;
    const char* name;
  };
  // clang-format off
  constexpr Row rows[] = {
      {2, "NMI"},          {3, "HardFault"},       {4, "MemMgmt"},          {5, "BusFault"},
      {6, "UsageFault"},   {11, "SVC"},            {12, "DebugMon"},        {14, "PendSV"},
      {15, "SysTick"},     {16, "WWDG"},           {16 + 11, "EXTI0"},      {16 + 26, "EXTI15"},
      {16 + 27, "IWDG"},   {16 + 29, "GPDMA1_Channel0"}, {16 + 55, "I2C1_EV"}, {16 + 61, "USART1"},
      {16 + 79, "SDMMC2"}, {16 + 80, "GPDMA1_Channel8"}, {16 + 95, "FPU"},    {16 + 113, "ADC4"},
      {16 + 125, "LSECSSD"}, {16 + 126, "USART6"}, {16 + 131, "HSPI1"},
      {0, nullptr},        {1, nullptr},           {7, nullptr},            {13, nullptr},
      {16 + 28, nullptr},  {16 + 93, nullptr},     {16 + 97, nullptr},      {16 + 108, nullptr},
      {16 + 109, nullptr}, {16 + 132, nullptr},
  };
  // clang-format on
  for (const Row& row : rows) {
    const char* name = kova_hal_interrupt_get_name(row.exception);
    if (row.name == nullptr) {
      EXPECT_EQ(name, nullptr) << row.exception;
    } else {
      ASSERT_NE(name, nullptr) << row.exception;
      EXPECT_STREQ(name, row.name);
    }
  }
}

// ---- Faults ----

struct FaultCase {
  // Becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  HostFault fault;
  // The cause bits to raise. The address is reported only when the matching valid bit is among
  // them.
  uint32_t cfsr;
  uint32_t address;
  const char* report;  // a regular expression over the log
};

class FaultReportTest : public HalCoreTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultReportTest, TheReportNamesEveryCauseThenTheCrashFollows) {
  const FaultCase& c = GetParam();
  // The fault is raised in the child and taken when the kernel runs, so the report and the crash
  // line both reach the stderr that the expression is matched against.
  EXPECT_EXIT(
      {
        log_to_stderr();
        host_chip_fault_raise(c.fault, c.cfsr, c.address);
        kernel_run_until_idle();
      },
      ExitedWithCode(86), c.report);
}

// The first two cases lie one byte apart: 0x000FFFFF is reported as a NULL dereference, 0x00100000
// as a possible stack overflow. CausesInOrder and BusElsewhere show that causes are listed in a
// fixed order, whatever order the bits are written in here. CausesInOrder has no valid bit and so
// no address line, and BusElsewhere gets an address but no hint. The escape sequences turn red on
// before the report and off after it.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultReportTest,
    ::testing::Values(
        FaultCase{"NullRead", HostFaultMemManage, kCfsrDaccViol | kCfsrMmarValid, 0x000FFFFF,
                  "\r\n\033\\[0;31mMem fault:\r\n - data access violation\r\n -- at 0x000fffff\r\n"
                  " -- NULL pointer dereference\033\\[0m\r\n.*\\[CRASH\\]\\[ISR MemMgmt\\] MemManage"},
        FaultCase{"StackGuard", HostFaultMemManage, kCfsrDaccViol | kCfsrMmarValid, 0x00100000,
                  " -- at 0x00100000\r\n -- MPU fault, possibly stack overflow\033\\[0m"},
        FaultCase{"CausesInOrder", HostFaultMemManage, kCfsrIaccViol | kCfsrMStkErr | kCfsrMLspErr, 0,
                  "Mem fault:\r\n - lazy stacking for exception entry\r\n - stacking for exception entry\r\n"
                  " - instruction access violation\r\n\033\\[0m\r\n"},
        FaultCase{"BusNull", HostFaultBus, kCfsrPreciseErr | kCfsrBfarValid, 0,
                  "Bus fault:\r\n - precise data access\r\n -- at 0x00000000\r\n -- NULL pointer dereference"
                  "\033\\[0m\r\n.*\\[ISR BusFault\\] BusFault"},
        FaultCase{"BusElsewhere", HostFaultBus, kCfsrImpreciseErr | kCfsrStkErr | kCfsrBfarValid, 0x20001234,
                  " - stacking for exception entry\r\n - imprecise data access\r\n -- at 0x20001234\r\n\033\\[0m"},
        FaultCase{"Usage", HostFaultUsage, kCfsrDivByZero | kCfsrUnaligned | kCfsrUndefInstr, 0,
                  "\r\n\033\\[0;31mUsage fault\r\n - division by zero\r\n - unaligned access\r\n"
                  " - undefined instruction\r\n\033\\[0m.*\\[ISR UsageFault\\] UsageFault"}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// Before kova_hal_interrupt_init the three faults are not their own
// exceptions: they escalate.
class EarlyFaultTest : public CoreTest {
 protected:
  // Boots only as far as the early start-up, so that the fault handlers are not yet enabled one by
  // one.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boot([] { kova_hal_init_early(); });
  }
};

TEST_F(EarlyFaultTest, AFaultBeforeTheInterruptPolicyIsAHardFault) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        host_chip_fault_raise(HostFaultMemManage, kCfsrDaccViol | kCfsrMmarValid, 0);
        kernel_run_until_idle();
      },
      ExitedWithCode(86), "\\[ISR HardFault\\] HardFault");
}

// Uses up stack on purpose. The volatile buffer, the ban on inlining and the addition after the
// call keep each level's frame of over 512 bytes in place; a tail call could be turned into a loop
// that never grows the stack. The depth limit only gives the function a way to return.
__attribute__((noinline)) int32_t recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return depth > 1'000'000 ? frame[0] : recurse(depth + 1) + frame[0];
}

// The guard below a thread's stack stands in for the MPU's stack region: the
// thread takes the memory-management fault, reported as the device does.
TEST_F(InterruptTest, AThreadThatRunsPastItsStackEndsInTheStackGuardsFault) {
  // The kernel's own line naming the thread comes first, then the same report as in the StackGuard
  // case. The address depends on where the stack was allocated, so only its form is matched.
  EXPECT_EXIT(
      {
        log_to_stderr();
        KovaThread* thread = kova_thread_alloc_ex(
            "Recursor", 1024, [](void*) { return recurse(0); }, nullptr);
        kova_thread_start(thread);
        kernel_run_until_idle();
      },
      ExitedWithCode(86),
      "kernel: task \"Recursor\" ran past its stack\n.*"
      "\r\n\033\\[0;31mMem fault:\r\n - data access violation\r\n -- at 0x[0-9a-f]{8}\r\n"
      " -- MPU fault, possibly stack overflow\033\\[0m\r\n.*\\[CRASH\\]\\[ISR MemMgmt\\] MemManage");
}

TEST_F(InterruptTest, FpuExceptionsStopTheSystem) {
  EXPECT_EQ(host_chip_read(&host_chip_syscfg, HostSyscfgFpuImr), 0u);  // all six sources masked
  // 15 is the lowest of the 16 priority levels, so a context switch waits until other handlers
  // have finished.
  EXPECT_EQ(host_chip_nvic_get_priority(kHostIrqPendSV), 15u);
  EXPECT_EXIT(
      {
        log_to_stderr();
        host_chip_irq_pulse(kHostIrqFpu);
        kernel_run_until_idle();
      },
      ExitedWithCode(86), "\\[ISR FPU\\] FpuFault");
}

// Clock security has to be switched on before the crystal fails. The run must then end as a
// software reset and not with the crash code 86, for the fast crystal and for the slow one, whose
// enable bit is in the backup domain register.
TEST_F(InterruptTest, ALostCrystalUnderClockSecurityResetsTheSystem) {
  EXPECT_EXIT(
      {
        host_chip_set_bits(&host_chip_rcc, HostRccCr, kRccCrCssOn);
        host_chip_clock_fail(HostOscillatorHse);
        kernel_run_until_idle();
      },
      ExitedWithCode(kHostExitResetBase + HostResetSoftware), "");
  EXPECT_EXIT(
      {
        host_chip_set_bits(&host_chip_rcc, HostRccBdcr, kRccBdcrLseCssOn);
        host_chip_clock_fail(HostOscillatorLse);
        kernel_run_until_idle();
      },
      ExitedWithCode(kHostExitResetBase + HostResetSoftware), "");
}

}  // namespace
