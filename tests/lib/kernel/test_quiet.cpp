// Register accesses and polling loops: however the kernel takes these
// entries, every tick, timed entry, interrupt and switch falls on the device
// time it is due at, in virtual time, and in real time a stepped wait sleeps.
#include <atomic>

#include "kernel_fixture.h"

namespace {

constexpr uint64_t kAccessNs = 250;
std::atomic<bool> g_flag{false};
uint64_t g_ticks = 0;
uint64_t g_woke_ns = 0;

void set_flag(void*) { g_flag = true; }

uint64_t g_looks = 0;
// Of the clock reads inside a quiet run: those it answered, and those whose
// answer was not the kernel's clock.
uint64_t g_run_clock_reads = 0, g_run_clock_wrong = 0;

// How a loop spends its timer reads: one call each, the reads that cannot
// change the flag in one call, or a quiet run that only falls back on the
// call where the run ends, as the register path does.
enum class Spend { Each, Stepped, Run };

// Ends at the first iteration past the flag, as a polling loop of a driver
// does: a critical section around the look, then a timer read.
uint64_t poll_until_flag(Spend spend) {
  KernelQuietRun run;
  for (;;) {
    ++g_looks;
    kernel_critical_enter();
    bool seen = g_flag;
    kernel_critical_exit();
    if (seen) return kernel_clock_now_ns();
    switch (spend) {
      case Spend::Each: kernel_clock_consume(kAccessNs); break;
      case Spend::Stepped: kernel_clock_consume_steps(kAccessNs, UINT64_MAX); break;
      case Spend::Run:
        // Each read twice: the second one inside the run the first opened.
        for (int i = 0; i < 2; ++i) {
          if (const uint64_t clock = kernel_clock_quiet_run_now(&run); clock != 0) {
            ++g_run_clock_reads;
            if (clock != kernel_clock_now_ns()) ++g_run_clock_wrong;
          }
          if (i == 1 && kernel_clock_quiet_run_spend(&run, kAccessNs) != 0) continue;
          kernel_clock_consume(kAccessNs);
          kernel_clock_quiet_run_open(&run);
        }
        break;
    }
  }
}

// The first step at or after `due`, from `start`.
uint64_t first_step(uint64_t start, uint64_t due, uint64_t step = kAccessNs) {
  return start + (due - start + step - 1) / step * step;
}

}  // namespace

TEST_F(KernelTest, PollingLoopsMeetEntriesTicksInterruptsAndSwitchesOnTime) {
  struct Case {
    const char* name;
    uint64_t due_ns;
    bool by_interrupt;  // the entry pends an interrupt that sets the flag
    Spend spend;
  };
  static const Case kCases[] = {
      {"entry", 1'000'100, false, Spend::Each},
      {"entry on a step", 2'000'000, false, Spend::Each},
      {"interrupt", 3'400'010, true, Spend::Each},
      {"entry, stepped", 1'000'100, false, Spend::Stepped},
      {"entry on a step, stepped", 2'000'000, false, Spend::Stepped},
      {"interrupt, stepped", 3'400'010, true, Spend::Stepped},
      {"entry, in a quiet run", 1'000'100, false, Spend::Run},
      {"entry on a step, in a quiet run", 2'000'000, false, Spend::Run},
      {"interrupt, in a quiet run", 3'400'010, true, Spend::Run},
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
    g_looks = 0;
    g_run_clock_reads = g_run_clock_wrong = 0;
    current = &c;
    static const KernelPortHooks hooks{nullptr, [] { ++g_ticks; }, nullptr};
    kernel_set_port_hooks(&hooks);
    spawn("poller", 5, [] {
      start_ns = kernel_clock_now_ns();
      if (current->by_interrupt) {
        kernel_clock_schedule(
            current->due_ns, [](void*) { kernel_interrupt_pend(40, 5, set_flag, nullptr); }, nullptr);
      } else {
        kernel_clock_schedule(current->due_ns, set_flag, nullptr);
      }
      ended_ns = poll_until_flag(current->spend);
    });
    // A more urgent task whose time-out falls inside the loop.
    spawn("sleeper", 9, [] {
      kernel_task_delay(1);
      g_woke_ns = kernel_clock_now_ns();
    });
    start();
    kernel_run_for(5);
    // A quiet run's loop looks at the flag every second read.
    const uint64_t look_ns = c.spend == Spend::Run ? 2 * kAccessNs : kAccessNs;
    EXPECT_EQ(ended_ns, first_step(start_ns, c.due_ns, look_ns)) << c.name;
    EXPECT_EQ(g_woke_ns, first_step(start_ns, 1'000'000)) << c.name;
    EXPECT_EQ(g_ticks, tick()) << c.name;
    // Stepped, the loop looks once after each tick, switch or entry.
    if (c.spend == Spend::Stepped) {
      EXPECT_LE(g_looks, 2 * (tick() + 2)) << c.name;
    }
    // A run reads the clock as the kernel does while it holds.
    if (c.spend == Spend::Run) {
      EXPECT_GT(g_run_clock_reads, g_looks / 2) << c.name;
      EXPECT_EQ(g_run_clock_wrong, 0u) << c.name;
    }
  }
}

TEST_F(KernelTest, SteppedPollingSpendsAtMostItsStepsWhenNothingIsDue) {
  static uint64_t spent_ns, steps, calls;
  spawn("poller", 5, [] {
    uint64_t from = kernel_clock_now_ns();
    steps = calls = 0;
    while (steps < 7) {
      steps += kernel_clock_consume_steps(kAccessNs, 7 - steps);
      ++calls;
    }
    spent_ns = kernel_clock_now_ns() - from;
  });
  start();
  kernel_run_for(1);
  EXPECT_EQ(steps, 7u);
  EXPECT_EQ(spent_ns, 7 * kAccessNs);
  EXPECT_LE(calls, 2u);  // the first step after the start looks at the kernel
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

namespace {

// A real-time kernel with the tick hook counting, the test's own.
class RealTimeQuietTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelConfig config{false, false};
    kernel_init(&config);
    g_flag = false;
    g_ticks = 0;
    static const KernelPortHooks hooks{nullptr, [] { ++g_ticks; }, nullptr};
    kernel_set_port_hooks(&hooks);
  }
  void TearDown() override { kernel_shutdown(); }
};

std::atomic<bool> g_done{false};

}  // namespace

TEST_F(RealTimeQuietTest, APollingLoopStillMeetsItsEntryAndEveryTick) {
  static uint64_t due_ns, seen_ns;
  static KernelTask poller;
  g_done = false;
  kernel_task_create_static(&poller, "poller", 256, nullptr, 5, nullptr, [](void*) {
    due_ns = kernel_clock_now_ns() + 3'000'000;
    kernel_clock_schedule(due_ns, set_flag, nullptr);
    seen_ns = poll_until_flag(Spend::Each);
    g_done = true;
    kernel_task_suspend(nullptr);
  });
  kernel_scheduler_start_detached();
  ASSERT_TRUE(kernel_run_until([](void*) { return g_done.load(); }, nullptr, 60'000));
  EXPECT_GE(seen_ns, due_ns);
  // The ticks ran inside the loop, where the entry's time came.
  EXPECT_GE(g_ticks, 3u);
}

TEST_F(RealTimeQuietTest, ASteppedWaitSleepsThroughItsReadsAndKeepsTheTicks) {
  static uint64_t spent_ns, calls;
  static KernelTask waiter;
  g_done = false;
  kernel_task_create_static(&waiter, "waiter", 256, nullptr, 5, nullptr, [](void*) {
    constexpr uint64_t kWaitNs = 30'000'000;
    const uint64_t from = kernel_clock_now_ns();
    uint64_t now = from;
    calls = 0;
    while (now - from < kWaitNs) {
      kernel_clock_consume_steps(kAccessNs, (kWaitNs - (now - from) + kAccessNs - 1) / kAccessNs);
      ++calls;
      now = kernel_clock_now_ns();
    }
    spent_ns = now - from;
    g_done = true;
    kernel_task_suspend(nullptr);
  });
  const uint64_t ticks_before = g_ticks;
  kernel_scheduler_start_detached();
  ASSERT_TRUE(kernel_run_until([](void*) { return g_done.load(); }, nullptr, 60'000));
  EXPECT_GE(spent_ns, 30'000'000u);
  // Asleep a tick at a time at most; a spin makes a call every few
  // microseconds even on a loaded machine.
  EXPECT_LT(calls, 300u) << "the wait spun";
  EXPECT_GE(g_ticks - ticks_before, 29u);
}
