// Bus, clock, cortex, memory and power modules, as the chip sees them.
#include <gtest/gtest.h>

#include "hal_core_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_memory.h"
#include "kova_hal/kova_hal_power.h"
#include "log_line.h"

namespace {

using ::testing::ExitedWithCode;

// Calls the base HAL functions and checks what they leave in the simulated chip's registers, on
// its pins and on the kernel's clock. Tests on EarlyHalTest start at 4 MHz and call
// kova_hal_clock_init themselves when they need 160 MHz, while those on HalCoreTest find the
// faster clock already running. Time is measured as differences of kernel_clock_now_ns inside
// run_thread. Expected crashes happen in a death test's child process, so registers and counters
// in the parent carry on from where they were.
uint32_t rcc(HostRccReg reg) { return host_chip_read(&host_chip_rcc, reg); }

// Only the early start-up, on the reset clock.
class EarlyHalTest : public CoreTest {
 protected:
  // The threadsafe style starts the test program afresh for each death test and runs the test
  // again up to that statement, so this set-up and the steps before the statement also run in the
  // child.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boot([] { kova_hal_init_early(); });
  }
};

TEST(KovaHalBus, MasksAreTheChipsBitsAndGroupsAreWholeOrNothing) {
  // A mask of one bit acts on one peripheral, ~0u on a whole register, and 0 on nothing, which
  // makes such an identifier harmless to pass.
  struct Row {
    KovaHalBus bus;
    uint32_t mask;
  };
  // clang-format off
  constexpr Row rows[] = {
      {KovaHalBusGPDMA1, 1u << 0},   {KovaHalBusGPIOA, 1u << 0},     {KovaHalBusGPIOJ, 1u << 9},
      {KovaHalBusSDMMC1, 1u << 27},  {KovaHalBusRNG, 1u << 18},      {KovaHalBusOTG_HS, 1u << 14},
      {KovaHalBusUSBHS, 1u << 14},   {KovaHalBusUSBPHY, 1u << 15},   {KovaHalBusI2C1, 1u << 21},
      {KovaHalBusUSART6, 1u << 25},  {KovaHalBusUCPD1, 1u << 23},    {KovaHalBusSPI1, 1u << 12},
      {KovaHalBusUSART1, 1u << 14},  {KovaHalBusSAI1, 1u << 21},     {KovaHalBusSYSCFG, 1u << 1},
      {KovaHalBusRTCAPB, 1u << 21},  {KovaHalBusAPB1_GRP1, ~0u},     {KovaHalBusAPB1_GRP2, ~0u},
      {KovaHalBusAPB3_GRP1, ~0u},    {KovaHalBusAPB2_GRP1, 0},       {KovaHalBusAHB1_GRP1, 0},
      {KovaHalBusAHB2_GRP1, 0},      {KovaHalBusAHB3_GRP1, 0},       {KovaHalBusAHB2_GRP2, 0},
      {KovaHalBusPKA, 0},            {KovaHalBusOTFDEC1, 0},
  };
  // clang-format on
  for (const Row& row : rows) EXPECT_EQ(kova_hal_bus[row.bus], row.mask) << int(row.bus);
  // Fixes the numeric values, since kova_hal_bus is indexed by them and an inserted enumerator
  // would shift every later entry. The last one here is 99; the next test expects 100 to be
  // refused.
  EXPECT_EQ(KovaHalBusAHB2_GRP1, 15);
  EXPECT_EQ(KovaHalBusAPB1_GRP1, 54);
  EXPECT_EQ(KovaHalBusAPB3_GRP1, 88);
  EXPECT_EQ(KovaHalBusRTCAPB, 99);
}

TEST_F(EarlyHalTest, ApbPeripheralsStartInResetAndEachChangeIsChecked) {
  EXPECT_EQ(rcc(HostRccApb1Rstr1), 0xFFFFFFFFu);
  EXPECT_EQ(rcc(HostRccApb1Enr1), 0u);
  run_thread([] {
    kova_hal_bus_enable(KovaHalBusTIM2);
    // The reset pulse must end with the reset bit clear and the clock still on, as the two checks
    // below show.
    kova_hal_bus_reset(KovaHalBusTIM2);
    EXPECT_EQ(rcc(HostRccApb1Enr1) & 1u, 1u);
    EXPECT_EQ(rcc(HostRccApb1Rstr1) & 1u, 0u);
    kova_hal_bus_disable(KovaHalBusTIM2);
    EXPECT_EQ(rcc(HostRccApb1Enr1) & 1u, 0u);
    EXPECT_EQ(rcc(HostRccApb1Rstr1) & 1u, 1u);
    // AHB peripherals are not checked.
    kova_hal_bus_enable(KovaHalBusCRC);
    kova_hal_bus_enable(KovaHalBusCRC);
  });
  // The first enable succeeds and the second is refused, because TIM3 is already on by then.
  EXPECT_EXIT((log_to_stderr(), kova_hal_bus_enable(KovaHalBusTIM3), kova_hal_bus_enable(KovaHalBusTIM3)),
              ExitedWithCode(86), "kova_check failed");
  // TIM4 was never enabled, so there is nothing to disable.
  EXPECT_EXIT((log_to_stderr(), kova_hal_bus_disable(KovaHalBusTIM4)), ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT((log_to_stderr(), kova_hal_bus_reset(static_cast<KovaHalBus>(100))), ExitedWithCode(86),
              "kova_check failed");
}

TEST_F(EarlyHalTest, GroupIdentifiersActOnTheWholeGroupOrOnNothing) {
  // The AHB1 and APB2 group masks are 0, so the calls below must leave these two registers exactly
  // as read here.
  uint32_t ahb1 = rcc(HostRccAhb1Enr);
  uint32_t apb2 = rcc(HostRccApb2Enr);
  run_thread([] {
    kova_hal_bus_enable(KovaHalBusAPB1_GRP1);
    kova_hal_bus_disable(KovaHalBusAHB1_GRP1);
    kova_hal_bus_enable(KovaHalBusAPB2_GRP1);
  });
  // The APB1 group mask is ~0u: one call sets all 32 enable bits and clears all 32 reset bits.
  EXPECT_EQ(rcc(HostRccApb1Enr1), 0xFFFFFFFFu);
  EXPECT_EQ(rcc(HostRccApb1Rstr1), 0u);
  EXPECT_EQ(rcc(HostRccAhb1Enr), ahb1);
  EXPECT_EQ(rcc(HostRccApb2Enr), apb2);
  // Every member is now on: enabling one of them again is refused.
  EXPECT_EXIT((log_to_stderr(), kova_hal_bus_enable(KovaHalBusUSART2)), ExitedWithCode(86), "kova_check failed");
}

TEST_F(EarlyHalTest, DelaysAndDeadlinesKeepTimeOnBothClocks) {
  run_thread([] {
    EXPECT_EQ(kova_hal_cortex_instructions_per_microsecond(), 4u);
    uint64_t t0 = kernel_clock_now_ns();
    kova_hal_cortex_delay_us(1000);
    uint64_t at_4mhz = kernel_clock_now_ns() - t0;
    // A delay may not be short, and may run over by less than 1 us in 1000.
    EXPECT_GE(at_4mhz, 1'000'000u);
    EXPECT_LT(at_4mhz, 1'001'000u);

    kova_hal_clock_init();
    EXPECT_EQ(kova_hal_cortex_instructions_per_microsecond(), 160u);
    EXPECT_EQ(host_chip_core_clock_hz(), 160'000'000u);
    t0 = kernel_clock_now_ns();
    kova_hal_cortex_delay_us(1000);
    uint64_t at_160mhz = kernel_clock_now_ns() - t0;
    EXPECT_GE(at_160mhz, 1'000'000u);
    EXPECT_LT(at_160mhz, 1'001'000u);

    t0 = kernel_clock_now_ns();
    // A zero length must return at once, and a zero deadline is expired from the start.
    kova_hal_cortex_delay_us(0);
    EXPECT_LT(kernel_clock_now_ns() - t0, 1000u);
    EXPECT_TRUE(kova_hal_cortex_timer_is_expired(kova_hal_cortex_timer_get(0)));
  });
  EXPECT_NE(log().find(log_line("KovaHalClock", "Init OK")), std::string::npos);
}

// A delay takes its reads in one step where nothing can happen in between,
// to the same device time as the loop of reads it stands for.
TEST_F(EarlyHalTest, ADelayEndsAtTheDeviceTimeOfItsLoopOfReads) {
  run_thread([] {
    // The slow pass has to come first, since kova_hal_clock_init raises the clock and nothing here
    // lowers it again.
    for (bool fast : {false, true}) {
      if (fast) kova_hal_clock_init();
      // 1000 us is 4,000 cycles at 4 MHz and 160,000 at 160 MHz, so the factor must be read after
      // the clock is set.
      const uint32_t length = 1000 * kova_hal_cortex_instructions_per_microsecond();
      uint64_t t0 = kernel_clock_now_ns();
      kova_hal_cortex_delay_us(1000);
      const uint64_t delay_ns = kernel_clock_now_ns() - t0;
      t0 = kernel_clock_now_ns();
      const uint32_t start = host_chip_cycle_counter();
      // Unsigned subtraction gives the cycles elapsed even if the counter wraps in between.
      while (host_chip_cycle_counter() - start < length) {
      }
      const uint64_t loop_ns = kernel_clock_now_ns() - t0;
      EXPECT_EQ(delay_ns, loop_ns) << (fast ? "160 MHz" : "4 MHz");
      // The first read, then one a 250 ns until 1 ms has been counted.
      EXPECT_EQ(delay_ns, 1'000'250u) << (fast ? "160 MHz" : "4 MHz");
    }
  });
}

TEST_F(EarlyHalTest, ADeadlineTakenJustBeforeTheCounterWrapsStillRunsItsLength) {
  run_thread([] {
    kova_hal_clock_init();
    // Puts the counter 2,000 cycles below its largest value. The 16,000-cycle deadline then ends
    // at 13,999 after the wrap, so comparing the counter with an absolute end would report it
    // expired at once. Only the difference from timer.start gives the right answer.
    host_chip_write(&host_chip_dwt, HostDwtCyccnt, 0xFFFFFFFFu - 2000);
    KovaHalCortexTimer timer = kova_hal_cortex_timer_get(100);  // 16,000 cycles
    uint64_t t0 = kernel_clock_now_ns();
    while (!kova_hal_cortex_timer_is_expired(timer)) {
    }
    uint64_t spent = kernel_clock_now_ns() - t0;
    EXPECT_GE(spent, 100'000u);
    EXPECT_LT(spent, 101'000u);
    EXPECT_LT(host_chip_cycle_counter(), timer.start);  // it did wrap
  });
}

TEST_F(EarlyHalTest, TheLongestSpanAt160MhzFitsThirtyTwoBitsOfCycles) {
  run_thread([] {
    kova_hal_clock_init();
    KovaHalCortexTimer timer = kova_hal_cortex_timer_get(26'843'544);
    // 26,843,544 x 160 = 4,294,967,040, just under 2^32 = 4,294,967,296. The limit is exclusive:
    // 0xFFFFFFFF / 160 rounds down to 26,843,545, and that value is the first one refused, as the
    // last check shows.
    EXPECT_EQ(timer.value, 26'843'544u * 160);
  });
  // The clock was raised above, so the limit here is the one for 160 MHz, and 1,073,741,823 us
  // lies far beyond it.
  EXPECT_EXIT((log_to_stderr(), kova_hal_cortex_delay_us(0xFFFFFFFFu / 4)), ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] {
          kova_hal_clock_init();
          kova_hal_cortex_timer_get(26'843'545);
        });
      },
      ExitedWithCode(86), "kova_check failed");
}

TEST_F(HalCoreTest, TheClockTreeRunsAt160MhzWithTheTickInterruptOn) {
  EXPECT_EQ(host_chip_core_clock_hz(), 160'000'000u);
  EXPECT_EQ(kova_hal_clock_core_hz, 160'000'000u);
  // SysTick counts from the load value down to 0, so the period is load + 1: 160,000 cycles, or 1
  // ms at 160 MHz.
  EXPECT_EQ(host_chip_read(&host_chip_systick, HostSysTickLoad), 159'999u);
  EXPECT_EQ(host_chip_read(&host_chip_systick, HostSysTickCtrl),
            kSysTickCtrlEnable | kSysTickCtrlTickInt | kSysTickCtrlClkSource);
  // Four flash wait states go with this core clock; with too few, instruction fetches would not be
  // reliable.
  EXPECT_EQ(host_chip_read(&host_chip_flash, HostFlashAcr) & kFlashAcrLatencyMask, 4u);
  EXPECT_TRUE(rcc(HostRccCr) & kRccCrHsiRdy);
  EXPECT_TRUE(rcc(HostRccCr) & kRccCrMsikRdy);
  EXPECT_TRUE(rcc(HostRccBdcr) & kRccBdcrLseRdy);
}

TEST_F(HalCoreTest, KernelClockQueriesKnowOnlyPll1P) {
  // Selector 2 for SAI1 and the set SDMMC bit route both peripherals to PLL1 P, the one source the
  // query can answer for. This must come before the queries, which crash on another source.
  host_chip_modify(&host_chip_rcc, HostRccCcipr2, 7u << kRccCcipr2Sai1SelShift, 2u << kRccCcipr2Sai1SelShift);
  host_chip_set_bits(&host_chip_rcc, HostRccCcipr2, kRccCcipr2SdmmcSel);
  EXPECT_EQ(kova_hal_clock_get_freq(KovaHalClockHwSAI1), 160'000'000u);
  EXPECT_EQ(kova_hal_clock_get_freq(KovaHalClockHwSdMmc12), 160'000'000u);
  EXPECT_EXIT((log_to_stderr(), kova_hal_clock_get_freq(static_cast<KovaHalClockHW>(2))), ExitedWithCode(86),
              "Unknown hardware");
  EXPECT_EXIT(
      {
        log_to_stderr();
        host_chip_clear_bits(&host_chip_rcc, HostRccCcipr2, 7u << kRccCcipr2Sai1SelShift);
        kova_hal_clock_get_freq(KovaHalClockHwSAI1);
      },
      ExitedWithCode(86), "kova_check failed");
}

TEST_F(CoreTest, TheSecondPoolIsEmptyAndOnlyRegionZeroExists) {
  // An allocation from the empty pool returns null and does not crash, so callers have to check
  // for it.
  EXPECT_EQ(kova_hal_memory_alloc(16), nullptr);
  EXPECT_EQ(kova_hal_memory_get_free(), 0u);
  EXPECT_EQ(kova_hal_memory_max_pool_block(), 0u);
  EXPECT_EQ(kova_hal_memory_get_heap_track_mode(), KovaHalMemoryHeapTrackModeNone);
  EXPECT_EQ(kova_hal_memory_get_region(0)->size_bytes, 2'275'472u);
  EXPECT_EXIT((log_to_stderr(), kova_hal_memory_get_region(1)), ExitedWithCode(86), "kova_check failed");
}

TEST_F(CoreTest, InsomniaCountsTo255Holders) {
  for (int i = 0; i < 255; ++i) kova_hal_power_insomnia_enter();
  EXPECT_FALSE(kova_hal_power_sleep_available());
  // The 256th holder is refused, not wrapped to 0, which would allow sleep while others still hold
  // it off. The child takes the crash, so the parent still has 255 holders and the 255 exits below
  // bring it exactly to zero.
  EXPECT_EXIT((log_to_stderr(), kova_hal_power_insomnia_enter()), ExitedWithCode(86), "kova_check failed");
  for (int i = 0; i < 255; ++i) kova_hal_power_insomnia_exit();
  EXPECT_TRUE(kova_hal_power_sleep_available());
  // An exit without a matching enter is refused as well, so the count cannot go below zero.
  EXPECT_EXIT((log_to_stderr(), kova_hal_power_insomnia_exit()), ExitedWithCode(86), "kova_check failed");
}

// Collects pin changes in the order they happen, each with its device time, so that a test can
// check both sequence and spacing.
struct LineLog {
  struct Change {
    uint64_t at_ns;
    char pin;  // 'R' reset, 'B' boot-mode pin
    bool level;
  };
  std::vector<Change> changes;
  // Static, so that it can be passed as a plain function; the context must point to a LineLog that
  // outlives the watch. Port 0 is port A, so this naming holds only for the two pins watched
  // below, PA4 and PC7.
  static void watch(HostPin pin, bool level, void* context) {
    static_cast<LineLog*>(context)->changes.push_back({kernel_clock_now_ns(), pin.port == 0 ? 'R' : 'B', level});
  }
};

TEST_F(HalCoreTest, TheCoProcessorSeesItsBootPinLowWhileItLeavesReset) {
  // Static because the chip keeps the pointer given to the watch calls.
  static LineLog lines;
  host_chip_pin_watch(host_pin('A', 4), LineLog::watch, &lines);
  host_chip_pin_watch(host_pin('C', 7), LineLog::watch, &lines);
  // Static so that the lambda below can set it without a capture.
  static uint64_t took;
  run_thread([] {
    uint64_t t0 = kernel_clock_now_ns();
    kova_hal_power_reset_917(true);
    took = kernel_clock_now_ns() - t0;
  });
  // Both go high (preset outputs; the boot pin is an output already, as the
  // amplifier's enable, held low), then boot pin low, reset low, reset high.
  std::string order;
  for (const auto& c : lines.changes) order += std::string(1, c.pin) + (c.level ? "+" : "-");
  EXPECT_EQ(order, "B+R+B-R-R+");
  // ASSERT stops the test here, so that the indexes below stay inside the vector.
  ASSERT_EQ(lines.changes.size(), 5u);
  // Entries 3 and 4 are reset going low and then high: reset is held for at least 20 ms.
  EXPECT_GE(lines.changes[4].at_ns - lines.changes[3].at_ns, 20'000'000u);
  EXPECT_GE(took, 170'000'000u);
  EXPECT_FALSE(host_chip_pin_level(host_pin('C', 7)));                      // released, nobody drives it up
  // Each pin has two mode bits, so PA4's start at bit 8.
  EXPECT_EQ(host_chip_read(&host_chip_gpioa, HostGpioModer) >> 8 & 3, 3u);  // PA4 analog again
}

TEST_F(HalCoreTest, ResetsAndJumpsEndTheRunWithTheirCause) {
  // A reset ends the process with a base code plus the cause, which tells a software reset from a
  // jump and from a crash, whose code is 86.
  EXPECT_EXIT(kova_hal_power_reset(), ExitedWithCode(kHostExitResetBase + HostResetSoftware), "");
  EXPECT_EXIT(kova_hal_cortex_jump(KovaHalCortexJumpDFU), ExitedWithCode(kHostExitResetBase + HostResetJump), "");
  EXPECT_EXIT((log_to_stderr(), kova_hal_cortex_jump(static_cast<KovaHalCortexJumpType>(3))), ExitedWithCode(86),
              "Invalid parameter");
}

}  // namespace
