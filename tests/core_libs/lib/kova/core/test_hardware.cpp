// The core runtime reaches the hardware only through the table handed to it.
#include <gtest/gtest.h>

#include "kova/core/hardware.h"
#include "kova/core/kernel.h"
#include "kova/core/memmgr.h"

namespace {

uint32_t g_waited_us;
alignas(8) uint8_t g_region[4096];

// The lambdas capture nothing, so they convert to the plain function pointers the table holds.
// Whatever they must remember or hand out therefore lives at namespace scope.
constexpr KovaHardware kFake = {
    .save_registers = [](uint32_t*) {},
    .exception_name = [](uint32_t) -> const char* { return nullptr; },
    .debugger_attached = [] { return false; },
    .debug_enable = [] {},
    .halt = [] {},
    .debug_trace = [](const char*) {},
    .delay_us = [](uint32_t us) { g_waited_us += us; },
    .heap_region =
        [](void** start, size_t* size_bytes) {
          *start = g_region;
          *size_bytes = sizeof g_region;
        },
    .pool_alloc = [](size_t) -> void* { return nullptr; },
    .pool_get_free = []() -> size_t { return 123; },
    .pool_get_max_block = []() -> size_t { return 45; },
    .heap_track_mode = [] { return KovaHeapTrackModeNone; },
    .isr_time_total = []() -> uint32_t { return 0; },
};

}  // namespace

TEST(CoreHardware, BusyWaitHeapRegionAndPoolComeFromTheTable) {
  kova_hardware_set(&kFake);
  EXPECT_EQ(kova_hardware_get(), &kFake);
  // The counter outlives a single test, so it starts from zero here; the two waits then add up to
  // 7 + 5 = 12.
  g_waited_us = 0;
  kova_delay_us(7);
  kova_delay_us(5);
  EXPECT_EQ(g_waited_us, 12u);
  EXPECT_EQ(memmgr_get_total_heap(), sizeof g_region);
  EXPECT_EQ(memmgr_pool_get_free(), 123u);
  EXPECT_EQ(memmgr_pool_get_max_block(), 45u);
  // The table is global state, so it is taken out again before another test runs.
  kova_hardware_set(nullptr);
}

TEST(CoreHardware, WithoutATableTheFirstUseTraps) {
  kova_hardware_set(nullptr);
  // The death test makes the call in a child process, so the trap does not end the run.
  EXPECT_DEATH(kova_delay_us(1), "");
}
