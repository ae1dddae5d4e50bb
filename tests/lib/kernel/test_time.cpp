#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kernel_fixture.h"

using Trace = std::vector<std::string>;

TEST_F(KernelTest, DelaysAndTimeoutsEndOnTheExactTick) {
  static KernelQueue q;
  static uint8_t storage[4];
  kernel_queue_create_static(&q, 1, 4, storage);
  spawn("sleeper", 10, [&] {
    kernel_task_delay(10);
    note("delay ended at " + std::to_string(tick()));
    uint32_t item;
    bool got = kernel_queue_receive(&q, &item, 25);
    note("receive " + std::to_string(got) + " at " + std::to_string(tick()));
  });
  start();
  kernel_run_for(100);
  EXPECT_EQ(trace_, (Trace{"delay ended at 10", "receive 0 at 35"}));
  EXPECT_EQ(tick(), 100u);
}

TEST_F(KernelTest, VirtualTimeStandsStillUntilReleased) {
  spawn("sleeper", 10, [&] {
    kernel_task_delay(5);
    note("woke");
  });
  start();
  EXPECT_EQ(tick(), 0u);
  EXPECT_TRUE(trace_.empty());
  kernel_run_for(4);
  EXPECT_TRUE(trace_.empty());
  kernel_run_for(1);
  EXPECT_EQ(trace_, (Trace{"woke"}));
}

TEST_F(KernelTest, RunUntilStopsWhenConditionHolds) {
  static int counter = 0;
  spawn("counter", 10, [&] {
    for (;;) {
      kernel_task_delay(7);
      ++counter;
    }
  });
  start();
  EXPECT_TRUE(kernel_run_until([](void*) { return counter == 3; }, nullptr, 1000));
  EXPECT_EQ(tick(), 21u);
  EXPECT_FALSE(kernel_run_until([](void*) { return counter == 100; }, nullptr, 50));
  EXPECT_EQ(tick(), 71u);
}

TEST_F(KernelTest, ClockCallbacksRunInTimeOrder) {
  static std::vector<int> order;
  order.clear();
  start();
  kernel_clock_schedule(
      3'000'000, [](void*) { order.push_back(3); }, nullptr);
  kernel_clock_schedule(
      1'000'000, [](void*) { order.push_back(1); }, nullptr);
  uint64_t cancelled = kernel_clock_schedule(
      2'000'000, [](void*) { order.push_back(2); }, nullptr);
  kernel_clock_cancel(cancelled);
  kernel_run_for(5);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST_F(KernelTest, ConsumingTimeWakesMoreUrgentTaskWhoseTimeoutExpires) {
  spawn("high", 20, [&] {
    kernel_task_delay(2);
    note("high at " + std::to_string(tick()));
  });
  spawn("busy", 5, [&] {
    for (int i = 0; i < 5; ++i) kernel_clock_consume(1'000'000);
    note("busy done at " + std::to_string(tick()));
  });
  start();
  EXPECT_EQ(trace_, (Trace{"high at 2", "busy done at 5"}));
}

TEST_F(KernelTest, NotifyWaitTimesOutAtItsDeadlineDespiteOtherBits) {
  static KernelTask* waiter;
  waiter = spawn("waiter", 10, [&] {
    uint32_t value = 0;
    bool got = kernel_task_notify_wait(1, 0, 0, &value, 100);
    note("got " + std::to_string(got) + " value " + std::to_string(value) + " at " + std::to_string(tick()));
  });
  spawn("other", 5, [&] {
    kernel_task_delay(30);
    kernel_task_notify(waiter, 2, 1, KernelNotifySetBits, nullptr);  // another index
  });
  start();
  kernel_run_for(200);
  EXPECT_EQ(trace_, (Trace{"got 0 value 0 at 100"}));
}

namespace {
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
}  // namespace

TEST(KernelRealTime, IdleKernelSleepsUntilNextTimeout) {
  KernelConfig config{false, false};
  kernel_init(&config);
  static std::atomic<int> sleeps{0};
  static std::atomic<uint32_t> longest{0};
  KernelPortHooks hooks{[](uint32_t expected) {
                          ++sleeps;
                          longest = std::max<uint32_t>(longest, expected);
                        },
                        nullptr, nullptr};
  kernel_set_port_hooks(&hooks);
  static KernelTask tcbs[20];
  for (auto& tcb : tcbs) {
    kernel_task_create_static(&tcb, "sleeper", 64, nullptr, 10, nullptr, [](void*) {
      for (;;) kernel_task_delay(1000);
    });
  }
  kernel_scheduler_start_detached();
  kernel_run_until_idle();
  double cpu_start = cpu_seconds();
  kernel_run_for(50);
  double cpu = cpu_seconds() - cpu_start;
  EXPECT_GE(tick(), 50u);
  // Asleep until the time-outs at 1000 ms: a few wake-ups at most, and a
  // small part of the 50 ms in processor time (a spinning idle task takes
  // all of it).
  EXPECT_LE(sleeps, 3);
  EXPECT_GT(longest, 500u);  // a long sleep, not a tick at a time
  EXPECT_LT(cpu, 0.010) << "the idle task did not sleep";
  kernel_shutdown();
}

// Asleep with nothing due, the idle task still runs a task that a host
// thread (a test's) makes afterwards.
TEST(KernelRealTime, ATaskMadeFromOutsideWakesAnIdleKernel) {
  KernelConfig config{false, false};
  kernel_init(&config);
  static KernelTask waiter;
  kernel_task_create_static(&waiter, "waiter", 64, nullptr, 10, nullptr, [](void*) { kernel_task_suspend(nullptr); });
  kernel_scheduler_start_detached();
  kernel_run_until_idle();
  // Asleep for good: no time-out anywhere.
  static std::atomic<bool> ran{false};
  static KernelTask late;
  kernel_task_create_static(&late, "late", 64, nullptr, 10, nullptr, [](void*) {
    ran = true;
    kernel_task_suspend(nullptr);
  });
  EXPECT_TRUE(kernel_run_until([](void*) { return ran.load(); }, nullptr, 60'000));
  kernel_shutdown();
}

// Waits on a host thread until `done` holds: within two minutes of host
// time, a guard a loaded machine does not reach.
template <typename Done>
static bool eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  return done();
}

// A task inside a critical section when the kernel shuts down (a test's
// end, its threads still running) leaves the section on its own count: no
// failed check, no crash report racing the test's teardown. (The task
// waits on this thread, so kernel_shutdown gives up its wait for the task
// after its bound, as for a task stuck in a host call.)
TEST(KernelRealTime, ACriticalSectionLeftAfterTheShutdownIsNoFault) {
  KernelConfig config{false, false};
  kernel_init(&config);
  static std::atomic<int> stage{0};
  stage = 0;
  static KernelTask task;
  kernel_task_create_static(&task, "critical", 64, nullptr, 10, nullptr, [](void*) {
    kernel_critical_enter();
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    kernel_critical_exit();
    stage = 3;
    kernel_task_suspend(nullptr);
  });
  kernel_scheduler_start_detached();
  const auto until = [](int want) { return eventually([want] { return stage == want; }); };
  ASSERT_TRUE(until(1));
  kernel_shutdown();
  stage = 2;
  EXPECT_TRUE(until(3));
}

// Threads of this program that run a kernel's processor.
static int processor_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    count += std::getline(comm, name) && name == "processor" ? 1 : 0;
  }
  return count;
}

// An interrupt handler still running when the kernel shuts down (a test's
// end, its peripheral models still running) may have made a task ready:
// the idle task leaves once it returns instead of handing the processor on.
// (kernel_shutdown gives up its wait after its bound here, as above.)
TEST(KernelRealTime, AHandlerThatWokeATaskBeforeTheShutdownIsNoFault) {
  KernelConfig config{false, false};
  kernel_init(&config);
  static std::atomic<int> stage{0};
  stage = 0;
  static KernelSemaphore wake;
  kernel_semaphore_create_static(&wake, 1, 0);
  static KernelTask waiter;
  const int before = processor_threads();
  kernel_task_create_static(&waiter, "waiter", 64, nullptr, 10, nullptr, [](void*) {
    kernel_semaphore_take(&wake, kKernelWaitForever);
    stage = 4;
    kernel_task_suspend(nullptr);
  });
  kernel_scheduler_start_detached();
  kernel_run_until_idle();
  kernel_interrupt_pend(
      40, 6,
      [](void*) {
        kernel_semaphore_give_from_isr(&wake, nullptr);
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        stage = 3;
      },
      nullptr);
  const auto until = [](int want) { return eventually([want] { return stage >= want; }); };
  ASSERT_TRUE(until(1));
  kernel_shutdown();
  stage = 2;
  EXPECT_TRUE(until(3));
  // The processor's thread ends once the idle task has left; a hand-over
  // instead would have failed a check and ended the whole program.
  EXPECT_TRUE(eventually([before] { return processor_threads() == before; }))
      << processor_threads() << " processors, " << before << " before";
  EXPECT_EQ(stage, 3) << "a task of the ended run ran";
}

TEST_F(KernelTest, RunToCountsFromTheStartOfDeviceTime) {
  // A controller that arrives before the scheduler waits for it, and ends
  // where the run length says, not where its own thread happened to start.
  std::thread controller([] { kernel_run_to(50); });
  start();
  controller.join();
  EXPECT_EQ(tick(), 50u);
  kernel_run_for(20);
  kernel_run_to(100);
  EXPECT_EQ(tick(), 100u);
  kernel_run_to(60);  // already past: returns once the system waits
  EXPECT_EQ(tick(), 100u);
}

namespace {

struct Delivery {
  KernelSemaphore got;
  uint64_t at_ns = 0;
};
Delivery g_delivery;

void deliver_item(void*) {
  g_delivery.at_ns = kernel_clock_now_ns();
  kernel_interrupt_pend(
      40, 6, [](void*) { kernel_semaphore_give_from_isr(&g_delivery.got, nullptr); }, nullptr);
}

}  // namespace

// Free-running virtual time races ahead while tasks sleep; a held input
// source stops it, and its items arrive at the device time they name.
TEST(KernelInput, HeldSourceKeepsFreeRunningTimeAtItsItems) {
  KernelConfig config{true, false};
  kernel_init(&config);
  static KernelInputSource source;
  kernel_input_open(&source, "lines");
  kernel_input_hold(&source, true);
  kernel_semaphore_create_static(&g_delivery.got, 1, 0);
  static KernelTask sleeper, receiver;
  static uint32_t received_tick;
  kernel_task_create_static(&sleeper, "sleeper", 256, nullptr, 5, nullptr, [](void*) {
    for (;;) kernel_task_delay(1);
  });
  kernel_task_create_static(&receiver, "receiver", 256, nullptr, 10, nullptr, [](void*) {
    kernel_semaphore_take(&g_delivery.got, kKernelWaitForever);
    received_tick = kernel_tick_count();
    kernel_task_suspend(nullptr);
  });
  kernel_scheduler_start_detached();
  kernel_wait_started();
  EXPECT_EQ(kernel_input_open_count(), 1u);
  EXPECT_EQ(kernel_input_deliver(&source, 5'000'000, deliver_item, nullptr), 5'000'000u);
  EXPECT_EQ(kernel_tick_count(), 0u);  // held: not a tick passed
  kernel_input_close(&source);
  EXPECT_EQ(kernel_input_open_count(), 0u);
  while (kernel_task_state(&receiver) != KernelTaskStateSuspended) std::this_thread::yield();
  EXPECT_EQ(g_delivery.at_ns, 5'000'000u);
  EXPECT_EQ(received_tick, 5u);
  kernel_shutdown();
}

TEST(KernelInput, SourceOfAnEarlierRunChangesNothing) {
  KernelConfig config{true, true};
  kernel_init(&config);
  static KernelInputSource source;
  kernel_input_open(&source, "old");
  kernel_input_hold(&source, true);
  kernel_init(&config);
  EXPECT_EQ(kernel_input_open_count(), 0u);
  kernel_input_close(&source);  // of the run before: ignored
  EXPECT_EQ(kernel_input_open_count(), 0u);
  kernel_scheduler_start_detached();
  kernel_run_for(10);  // not held by the old source
  EXPECT_EQ(tick(), 10u);
  kernel_shutdown();
}

namespace {

std::atomic<bool> g_entry_ran{false};
std::atomic<bool> g_entry_seen{false};
std::atomic<bool> g_woken{false};

}  // namespace

// In real time a task's time-out counts in ticks: a model's entry due later
// in the same tick is served by the same wake-up of the idle task, before
// the task runs; one due in a later tick waits for its own.
TEST(KernelRealTime, ATimeOutSharesItsWakeUpWithAnEntryOfTheSameTick) {
  struct Case {
    uint64_t entry_after_ns;  // after the time-out's tick begins
    bool seen;                // the task finds the entry run when it wakes
  };
  const Case cases[] = {
      {400'000, true}, {100'000'000, false},  // a generous guard against a late host
  };
  for (const Case& c : cases) {
    KernelConfig config{false, false};
    kernel_init(&config);
    g_entry_ran = false;
    g_entry_seen = false;
    g_woken = false;
    static uint64_t entry_after_ns;
    entry_after_ns = c.entry_after_ns;
    static KernelTask sleeper;
    kernel_task_create_static(&sleeper, "sleeper", 256, nullptr, 10, nullptr, [](void*) {
      const KernelTick deadline = kernel_tick_count() + 5;
      kernel_clock_schedule(
          uint64_t{deadline} * 1'000'000 + entry_after_ns, [](void*) { g_entry_ran = true; }, nullptr);
      kernel_task_delay(deadline - kernel_tick_count());
      g_entry_seen = g_entry_ran.load();
      g_woken = true;
      kernel_task_suspend(nullptr);
    });
    kernel_scheduler_start_detached();
    ASSERT_TRUE(kernel_run_until([](void*) { return g_woken.load(); }, nullptr, 60'000));
    EXPECT_EQ(g_entry_seen, c.seen) << "entry " << c.entry_after_ns << " ns into the tick";
    kernel_shutdown();
  }
}

// In real time a register access happens at one instant: its model's reads
// of the clock agree however long the model takes, and the clock moves on
// once the access has spent its time. In virtual time it changes nothing.
TEST(KernelRealTime, ARegisterAccessReadsTheClockAtOneInstant) {
  KernelConfig config{false, false};
  kernel_init(&config);
  const auto busy_for = [](std::chrono::microseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
    }
  };
  kernel_clock_access_begin();
  const uint64_t first = kernel_clock_now_ns();
  busy_for(std::chrono::microseconds(200));
  EXPECT_EQ(kernel_clock_now_ns(), first);
  kernel_clock_consume(20);
  busy_for(std::chrono::microseconds(200));
  EXPECT_GE(kernel_clock_now_ns(), first + 200'000) << "the instant outlived its access";

  KernelConfig virtual_config{true, true};
  kernel_init(&virtual_config);
  kernel_clock_access_begin();
  EXPECT_EQ(kernel_clock_now_ns(), 0u);
  kernel_clock_consume(20);
  EXPECT_EQ(kernel_clock_now_ns(), 20u);
}
