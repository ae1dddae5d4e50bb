// The benchmark's span: the 32-bit cycle counter wraps every 26.8 s at
// 160 MHz; the kernel's ticks say how often it did.
#include <gtest/gtest.h>

#include "storage_benchmark/storage_benchmark.h"

TEST(StorageBenchmarkElapsed, SpansLongerThanACounterWrapAreMeasuredWhole) {
  constexpr uint32_t kPerTick = 160'000;  // 160 MHz, 1 kHz ticks
  constexpr uint64_t kWrap = 1ull << 32;
  struct Case {
    uint64_t cycles;  // the true span
    uint32_t ticks;   // as the kernel counted it (whole ticks only)
  };
  for (const Case& c : {Case{1'000, 0}, Case{159'999, 0}, Case{1'600'000, 10}, Case{kWrap - 1, 26'843},
                        Case{kWrap + 5'000, 26'843}, Case{3 * kWrap + 123, 80'530}, Case{16'000'000'000ull, 100'000}}) {
    EXPECT_EQ(storage_benchmark_elapsed_cycles(uint32_t(c.cycles), c.ticks, kPerTick), c.cycles) << c.cycles;
  }
}
