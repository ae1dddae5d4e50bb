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
  kernel_clock_schedule(3'000'000, [](void*) { order.push_back(3); }, nullptr);
  kernel_clock_schedule(1'000'000, [](void*) { order.push_back(1); }, nullptr);
  uint64_t cancelled = kernel_clock_schedule(2'000'000, [](void*) { order.push_back(2); }, nullptr);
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

TEST(KernelRealTime, IdleKernelSleepsUntilNextTimeout) {
  KernelConfig config{false, false};
  kernel_init(&config);
  static KernelTask tcbs[20];
  for (auto& tcb : tcbs) {
    kernel_task_create_static(&tcb, "sleeper", 64, nullptr, 10, nullptr, [](void*) {
      for (;;) kernel_task_delay(1000);
    });
  }
  kernel_scheduler_start_detached();
  kernel_run_for(50);
  EXPECT_GE(tick(), 50u);
  kernel_shutdown();
}
