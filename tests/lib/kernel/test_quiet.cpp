// Register accesses and polling loops in virtual time: however the kernel
// takes these entries, every tick, timed entry, interrupt and switch falls
// on the device time it is due at.
#include "kernel_fixture.h"

namespace {

constexpr uint64_t kAccessNs = 250;
std::atomic<bool> g_flag{false};
uint64_t g_ticks = 0;
uint64_t g_woke_ns = 0;

void set_flag(void*) { g_flag = true; }

// Ends at the first iteration past the flag, as a polling loop of a driver
// does: a critical section around the look, then a timer read.
uint64_t poll_until_flag() {
  for (;;) {
    kernel_critical_enter();
    bool seen = g_flag;
    kernel_critical_exit();
    if (seen) return kernel_clock_now_ns();
    kernel_clock_consume(kAccessNs);
  }
}

// The first kAccessNs step at or after `due`, from `start`.
uint64_t first_step(uint64_t start, uint64_t due) { return start + (due - start + kAccessNs - 1) / kAccessNs * kAccessNs; }

}  // namespace

TEST_F(KernelTest, PollingLoopsMeetEntriesTicksInterruptsAndSwitchesOnTime) {
  struct Case {
    const char* name;
    uint64_t due_ns;
    bool by_interrupt;  // the entry pends an interrupt that sets the flag
  };
  static const Case kCases[] = {
      {"entry", 1'000'100, false},
      {"entry on a step", 2'000'000, false},
      {"interrupt", 3'400'010, true},
  };
  static uint64_t start_ns, ended_ns;
  static const Case* current;
  for (const Case& c : kCases) {
    kernel_shutdown();
    KernelConfig config{true, true};
    kernel_init(&config);
    g_flag = false;
    g_ticks = 0;
    g_woke_ns = 0;
    current = &c;
    static const KernelPortHooks hooks{nullptr, [] { ++g_ticks; }, nullptr};
    kernel_set_port_hooks(&hooks);
    spawn("poller", 5, [] {
      start_ns = kernel_clock_now_ns();
      if (current->by_interrupt) {
        kernel_clock_schedule(current->due_ns, [](void*) { kernel_interrupt_pend(40, 5, set_flag, nullptr); },
                              nullptr);
      } else {
        kernel_clock_schedule(current->due_ns, set_flag, nullptr);
      }
      ended_ns = poll_until_flag();
    });
    // A more urgent task whose time-out falls inside the loop.
    spawn("sleeper", 9, [] {
      kernel_task_delay(1);
      g_woke_ns = kernel_clock_now_ns();
    });
    start();
    kernel_run_for(5);
    EXPECT_EQ(ended_ns, first_step(start_ns, c.due_ns)) << c.name;
    EXPECT_EQ(g_woke_ns, first_step(start_ns, 1'000'000)) << c.name;
    EXPECT_EQ(g_ticks, tick()) << c.name;
  }
}

TEST_F(KernelTest, RunUntilLooksAtTheConditionOnceAtEveryQuietPoint) {
  static int counter = 0, looks = 0;
  counter = looks = 0;
  spawn("counter", 10, [] {
    for (;;) {
      kernel_task_delay(7);
      ++counter;
    }
  });
  start();
  EXPECT_TRUE(kernel_run_until([](void*) { return ++looks, counter == 3; }, nullptr, 1000));
  EXPECT_EQ(tick(), 21u);
  EXPECT_EQ(looks, 4);  // at 0, 7, 14 and 21 ms
}

// Tests look at what they like in a condition: it does not run on the
// idle task's small stack.
__attribute__((noinline)) bool deep_condition(void*) {
  constexpr size_t kBytes = 512 * 1024;
  auto* area = static_cast<volatile char*>(__builtin_alloca(kBytes));
  for (size_t i = 0; i < kBytes; i += 64) area[i] = 1;
  return area[0] == 1 && tick() >= 3;
}

TEST_F(KernelTest, ARunUntilConditionMayUseAHostThreadsStack) {
  spawn("ticker", 10, [] {
    for (;;) kernel_task_delay(1);
  });
  start();
  EXPECT_TRUE(kernel_run_until(deep_condition, nullptr, 100));
  EXPECT_EQ(tick(), 3u);
}
