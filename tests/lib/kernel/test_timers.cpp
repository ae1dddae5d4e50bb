/*
 * Checks software timers against virtual time. Starts, stops, period changes and pended calls go
 * through one command queue that the timer task works off in order, so a successful call means
 * queued, not yet done. Callbacks are plain functions without captures; record() therefore reaches
 * the trace through g_trace, which a test must point at its own trace_ before any timer fires.
 */
#include "kernel_fixture.h"

using Trace = std::vector<std::string>;

namespace {
Trace* g_trace;
void record(KernelTimer* t) { g_trace->push_back(std::string(t->name) + "@" + std::to_string(kernel_tick_count())); }
}  // namespace

TEST_F(KernelTest, TimersFireInTimerTaskAndPeriodicOnesKeepTheirPhase) {
  g_trace = &trace_;
  static KernelTimer once, periodic;
  kernel_timer_create_static(&once, "once", 15, false, nullptr, record);
  kernel_timer_create_static(&periodic, "tick", 10, true, nullptr, [](KernelTimer* t) {
    record(t);
    EXPECT_STREQ(kernel_task_name(kernel_task_current()), "TimersSrv");
  });
  spawn("starter", 10, [&] {
    EXPECT_FALSE(kernel_timer_is_active(&once));
    kernel_timer_start(&once, 0);
    kernel_timer_start(&periodic, 0);
  });
  start();
  // Ends before the periodic timer's fourth expiry at 40.
  kernel_run_for(35);
  EXPECT_EQ(trace_, (Trace{"tick@10", "once@15", "tick@20", "tick@30"}));
  EXPECT_FALSE(kernel_timer_is_active(&once));
  EXPECT_TRUE(kernel_timer_is_active(&periodic));
}

TEST_F(KernelTest, RestartAndChangeOfPeriodCountFromTheCall) {
  g_trace = &trace_;
  static KernelTimer t;
  kernel_timer_create_static(&t, "t", 10, false, nullptr, record);
  spawn("driver", 10, [&] {
    kernel_timer_start(&t, 0);
    kernel_task_delay(7);
    kernel_timer_start(&t, 0);             // now due at 17
    kernel_task_delay(20);                 // 27
    // The one-shot fired at 17 and is inactive by now; changing its period also starts it again,
    // 27 + 5 = 32.
    kernel_timer_change_period(&t, 5, 0);  // due at 32
  });
  start();
  kernel_run_for(40);
  EXPECT_EQ(trace_, (Trace{"t@17", "t@32"}));
}

TEST_F(KernelTest, CommandsAndPendedCallsRunInOrderOfQueueing) {
  g_trace = &trace_;
  static KernelTimer t;
  kernel_timer_create_static(&t, "t", 5, true, nullptr, record);
  spawn("driver", 10, [&] {
    kernel_timer_start(&t, 0);
    // The driver outranks the timer task, so all five commands are queued before the first is
    // carried out. This call sits between start and stop and sees 1; the later one sees 0.
    kernel_timer_pend_call(
        [](void*, uint32_t) {
          g_trace->push_back(std::string("pended sees active ") + (kernel_timer_is_active(&t) ? "1" : "0"));
        },
        nullptr, 0, 0);
    kernel_timer_stop(&t, 0);
    kernel_timer_pend_call(
        [](void*, uint32_t) {
          g_trace->push_back(std::string("pended sees active ") + (kernel_timer_is_active(&t) ? "1" : "0"));
        },
        nullptr, 0, 0);
    kernel_timer_delete(&t, 0);
    note("queued");
  });
  start();
  kernel_run_for(20);
  EXPECT_EQ(trace_, (Trace{"queued", "pended sees active 1", "pended sees active 0"}));
}

TEST_F(KernelTest, FullCommandQueueBlocksTheSender) {
  spawn("flooder", 10, [&] {
    int queued = 0;
    while (kernel_timer_pend_call([](void*, uint32_t) {}, nullptr, 0, 0)) ++queued;
    note("queue holds " + std::to_string(queued));
    // With a wait the call succeeds once the timer task has drained the queue.
    note("waited send " + std::to_string(kernel_timer_pend_call([](void*, uint32_t) {}, nullptr, 0, 100)));
  });
  // No time has to pass: the waited send blocks the flooder, and the timer task then runs and
  // frees a slot.
  start();
  EXPECT_EQ(trace_, (Trace{"queue holds 16", "waited send 1"}));
}
