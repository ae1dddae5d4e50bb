/*
 * Runs small sets of tasks and checks the order in which they get the processor; a higher number
 * is a more urgent priority. Task bodies append to trace_ through note(), and the tests compare it
 * as soon as start() returns, which relies on every ready task having run until it blocked or
 * ended. Interrupt handlers are lambdas without captures, so whatever they touch has to be static.
 */
#include "kernel_fixture.h"

using Trace = std::vector<std::string>;

TEST_F(KernelTest, TasksCreatedBeforeStartRunMostUrgentFirst) {
  // Created as low, high, mid, so neither creation order nor its reverse gives the expected trace.
  spawn("low", 3, [&] { note("low"); });
  spawn("high", 20, [&] { note("high"); });
  spawn("mid", 10, [&] { note("mid"); });
  start();
  EXPECT_EQ(trace_, (Trace{"high", "mid", "low"}));
}

TEST_F(KernelTest, NewMoreUrgentTaskRunsUntilItBlocksBeforeItsCreatorGoesOn) {
  static KernelSemaphore sem;
  kernel_semaphore_create_static(&sem, 1, 0);
  spawn("init", 4, [&] {
    note("init creates");
    spawn("service", 16, [&] {
      note("service starts");
      kernel_semaphore_take(&sem, kKernelWaitForever);
      note("service woke");
    });
    note("init goes on");
    // The service (16) outranks init (4), so the switch happens inside this call and "service
    // woke" comes before "init after give".
    kernel_semaphore_give(&sem);
    note("init after give");
  });
  start();
  EXPECT_EQ(trace_, (Trace{"init creates", "service starts", "init goes on", "service woke", "init after give"}));
}

TEST_F(KernelTest, EqualPrioritiesRunInOrderOfReadiness) {
  static KernelTask* tasks[3];
  const char* names[3] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    // i is copied because the loop variable is gone when the body runs; names may be held by
    // reference since the array outlives the run.
    tasks[i] = spawn(names[i], 10, [this, i, &names] {
      kernel_task_notify_take(0, true, kKernelWaitForever);
      note(names[i]);
    });
  }
  spawn("waker", 20, [&] {
    kernel_task_delay(1);  // let the three block first
    // Woken as 2, 0, 1, unlike the creation order, so the trace c, a, b can only come from the
    // order of readiness. The waker at 20 keeps the processor until its body ends.
    kernel_task_notify(tasks[2], 0, 0, KernelNotifyIncrement, nullptr);
    kernel_task_notify(tasks[0], 0, 0, KernelNotifyIncrement, nullptr);
    kernel_task_notify(tasks[1], 0, 0, KernelNotifyIncrement, nullptr);
    note("waker done");
  });
  start();
  // Virtual time stands still after start(), so the waker's delay of one tick ends only here.
  kernel_run_for(2);
  EXPECT_EQ(trace_, (Trace{"waker done", "c", "a", "b"}));
}

TEST_F(KernelTest, YieldPassesToEqualPriorityOnly) {
  spawn("a", 10, [&] {
    note("a1");
    // Puts a behind b, its equal; low at 5 gets no turn until both bodies have ended.
    kernel_task_yield();
    note("a2");
  });
  spawn("b", 10, [&] {
    note("b1");
    kernel_task_yield();
    note("b2");
  });
  spawn("low", 5, [&] { note("low"); });
  start();
  EXPECT_EQ(trace_, (Trace{"a1", "b1", "a2", "b2", "low"}));
}

TEST_F(KernelTest, PreemptedTaskResumesBeforeEqualsThatCameLater) {
  static KernelSemaphore sem;
  kernel_semaphore_create_static(&sem, 1, 0);
  spawn("a", 10, [&] {
    // More urgent than its creator, so it is already waiting on the semaphore when spawn returns.
    spawn("high", 20, [&] {
      kernel_semaphore_take(&sem, kKernelWaitForever);
      note("high");
    });
    spawn("b", 10, [&] { note("b"); });  // ready behind a
    // Preemption leaves a ahead of b among the tasks of priority 10, whereas a yield would have
    // put it behind.
    kernel_semaphore_give(&sem);         // high preempts a
    note("a");
  });
  start();
  EXPECT_EQ(trace_, (Trace{"high", "a", "b"}));
}

TEST_F(KernelTest, InterruptThatWakesMoreUrgentTaskPreemptsAtNextKernelEntry) {
  static KernelSemaphore sem;
  kernel_semaphore_create_static(&sem, 1, 0);
  spawn("high", 20, [&] {
    kernel_semaphore_take(&sem, kKernelWaitForever);
    note("high woke in isr? " + std::to_string(kernel_in_interrupt()));
  });
  spawn("low", 5, [&] {
    note("low before");
    kernel_interrupt_pend(
        30, 6,
        [](void*) {
          bool woken = false;
          kernel_semaphore_give_from_isr(&sem, &woken);
          // The switch waits until the handler has returned, which is why high reads 0 from
          // kernel_in_interrupt.
          kernel_yield_from_isr(woken);
        },
        nullptr);
    kernel_clock_consume(100);  // the next interrupt point
    note("low after");
  });
  start();
  EXPECT_EQ(trace_, (Trace{"low before", "high woke in isr? 0", "low after"}));
}

TEST_F(KernelTest, MaskedInterruptWaitsForOutermostCriticalExit) {
  static int ran = 0;
  spawn("t", 10, [&] {
    kernel_critical_enter();
    // Sections nest: the first exit brings the depth from 2 to 1 and interrupt 40 stays held; the
    // second reaches 0 and the handler runs before that call returns.
    kernel_critical_enter();
    kernel_interrupt_pend(
        40, 6, [](void*) { ++ran; }, nullptr);
    kernel_clock_consume(10);
    note("inner " + std::to_string(ran));
    kernel_critical_exit();
    note("outer " + std::to_string(ran));
    kernel_critical_exit();
    note("after " + std::to_string(ran));
  });
  start();
  EXPECT_EQ(trace_, (Trace{"inner 0", "outer 0", "after 1"}));
}

TEST_F(KernelTest, InterruptHandlerRunsInInterruptContextWithItsNumber) {
  static uint32_t seen = 0;
  static KernelTask* interrupted = nullptr;
  KernelTask* t = spawn("t", 10, [&] {
    kernel_interrupt_pend(
        47, 6,
        [](void*) {
          seen = kernel_active_exception();
          interrupted = kernel_task_current();
        },
        nullptr);
    // With no equal to pass to, the yield serves only as a kernel entry where the pended interrupt
    // can run.
    kernel_task_yield();
  });
  start();
  EXPECT_EQ(seen, 47u);
  // Inside a handler the current task is still the one that was interrupted.
  EXPECT_EQ(interrupted, t);
  EXPECT_EQ(kernel_active_exception(), 0u);
}

TEST_F(KernelTest, InterruptRunsAtOnceWhenNothingElseRuns) {
  static int count = 0;
  start();
  kernel_interrupt_pend(
      50, 6, [](void*) { ++count; }, nullptr);
  kernel_run_until_idle();
  EXPECT_EQ(count, 1);
}

TEST_F(KernelTest, SuspendAllHoldsSwitchesUntilResume) {
  static KernelSemaphore sem;
  kernel_semaphore_create_static(&sem, 1, 0);
  spawn("high", 20, [&] {
    kernel_semaphore_take(&sem, kKernelWaitForever);
    note("high");
  });
  spawn("low", 5, [&] {
    kernel_suspend_all();
    // Suspensions count: after the give high is ready but held, the first resume leaves one level,
    // and the second lets high run before it returns.
    kernel_suspend_all();
    kernel_semaphore_give(&sem);
    note("low suspended");
    kernel_resume_all();
    note("low still");
    kernel_resume_all();
    note("low resumed");
  });
  start();
  EXPECT_EQ(trace_, (Trace{"low suspended", "low still", "high", "low resumed"}));
}

TEST_F(KernelTest, SuspendedTaskRunsOnlyAfterResume) {
  static KernelTask* sleeper;
  sleeper = spawn("sleeper", 10, [&] {
    kernel_task_suspend(nullptr);
    note("resumed");
  });
  spawn("resumer", 5, [&] {
    // The sleeper at 10 ran first and suspended itself, so its state is settled by the time this
    // task at 5 runs.
    EXPECT_EQ(kernel_task_state(sleeper), KernelTaskStateSuspended);
    note("resuming");
    kernel_task_resume(sleeper);
    note("back");
  });
  start();
  EXPECT_EQ(trace_, (Trace{"resuming", "resumed", "back"}));
}

TEST_F(KernelTest, DeletedTaskKeepsReadableBlockAndLeavesSnapshot) {
  static KernelTask victim_tcb;
  // The name is cut to 31 characters. At priority 10 the victim suspends itself before the reaper
  // at 5 deletes it.
  kernel_task_create_static(&victim_tcb, "a-name-longer-than-thirty-one-characters", 64, nullptr, 10, nullptr,
                            [](void*) { kernel_task_suspend(nullptr); });
  kernel_task_tls_set(&victim_tcb, 1, &victim_tcb);
  spawn("reaper", 5, [&] { kernel_task_delete(&victim_tcb); });
  start();
  EXPECT_STREQ(victim_tcb.name, "a-name-longer-than-thirty-one-c");
  EXPECT_EQ(kernel_task_state(&victim_tcb), KernelTaskStateDeleted);
  EXPECT_EQ(kernel_task_tls_get(&victim_tcb, 1), &victim_tcb);
  KernelTaskSnapshot snaps[8];
  size_t n = kernel_task_snapshot(snaps, 8, nullptr);
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.emplace_back(snaps[i].name);
  std::sort(names.begin(), names.end());
  // The reaper's body has returned by now, so it is gone from the snapshot as well, leaving only
  // the kernel's own two tasks.
  EXPECT_EQ(names, (Trace{"(-_-)", "TimersSrv"}));
}

TEST_F(KernelTest, PriorityChangeTakesEffectAtOnce) {
  spawn("a", 10, [&] {
    spawn("b", 8, [&] { note("b"); });
    note("a lowers itself");
    // Dropping from 10 to 6 puts a below the waiting b at 8, so b runs before this call returns.
    kernel_task_priority_set(nullptr, 6);
    note("a again");
  });
  start();
  EXPECT_EQ(trace_, (Trace{"a lowers itself", "b", "a again"}));
}
