// Every task runs on the processor's one host thread: what host code keeps
// per thread goes with each task at a switch, and an interrupt raised by a
// host thread still wakes a sleeping kernel at once.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "kernel_fixture.h"

namespace {

thread_local int t_model_state = 0;
// As a host model registers its per-thread state, before any task exists.
const bool g_registered = (kernel_host_local_add([]() -> void* { return &t_model_state; }, sizeof(int)), true);

}  // namespace

TEST_F(KernelTest, ASwitchKeepsEachTasksHostLocalsAndErrno) {
  ASSERT_TRUE(g_registered);
  static pthread_t threads[2];
  for (int id = 0; id < 2; ++id) {
    spawn(id == 0 ? "a" : "b", 10, [this, id] {
      threads[id] = pthread_self();
      EXPECT_EQ(t_model_state, 0) << "a task starts with zeros";
      for (int round = 0; round < 3; ++round) {
        t_model_state = 100 * (id + 1) + round;
        errno = 10 * (id + 1) + round;
        kernel_task_yield();
        note(std::string(id == 0 ? "a" : "b") + std::to_string(t_model_state) + "/" + std::to_string(errno));
      }
    });
  }
  start();
  EXPECT_EQ(trace_, (std::vector<std::string>{"a100/10", "b200/20", "a101/11", "b201/21", "a102/12", "b202/22"}));
  EXPECT_TRUE(pthread_equal(threads[0], threads[1])) << "both tasks on the processor's thread";
  EXPECT_FALSE(pthread_equal(threads[0], pthread_self()));
  EXPECT_EQ(t_model_state, 0) << "a host thread keeps its own";
}

// With no time-out anywhere the kernel's thread sleeps; an interrupt that a
// host thread (a peripheral model's) raises must wake it in real time.
TEST(KernelRealTime, AnInterruptFromAHostThreadWakesAnIdleKernel) {
  KernelConfig config{false, false};
  kernel_init(&config);
  static KernelSemaphore signal;
  kernel_semaphore_create_static(&signal, 1, 0);
  static std::atomic<int> woken{0};
  woken = 0;
  static KernelTask waiter;
  kernel_task_create_static(&waiter, "waiter", 64, nullptr, 10, nullptr, [](void*) {
    for (;;) {
      kernel_semaphore_take(&signal, kKernelWaitForever);
      ++woken;
    }
  });
  kernel_scheduler_start_detached();
  kernel_run_until_idle();
  std::thread model([] {
    kernel_interrupt_pend(
        40, 5, [](void*) { kernel_semaphore_give_from_isr(&signal, nullptr); }, nullptr);
  });
  model.join();
  // Without the wake the waiter never runs: nothing else is due.
  EXPECT_TRUE(kernel_run_until([](void*) { return woken.load() != 0; }, nullptr, 60'000));
  EXPECT_EQ(woken, 1);
  kernel_shutdown();
}

// A test frees what the run used once kernel_shutdown returns: the task that
// was running must have left by then, not be halfway through its work.
TEST(KernelShutdown, ReturnsOnlyOnceTheRunningTaskHasLeft) {
  KernelConfig config{false, false};
  kernel_init(&config);
  static KernelSemaphore never;
  kernel_semaphore_create_static(&never, 1, 0);
  static std::atomic<int> stage{0};
  stage = 0;
  static KernelTask worker;
  kernel_task_create_static(&worker, "worker", 64, nullptr, 10, nullptr, [](void*) {
    stage = 1;
    // Host work with no kernel entry, as a log line into a capture is.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
    stage = 2;
    // Its next turn: the run has ended by then, so it leaves here.
    kernel_semaphore_take(&never, kKernelWaitForever);
    stage = 3;
  });
  kernel_scheduler_start_detached();
  while (stage.load() == 0) std::this_thread::yield();
  kernel_shutdown();
  EXPECT_EQ(stage.load(), 2) << "kernel_shutdown returned while the task was still at work";
}
