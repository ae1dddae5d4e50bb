// Stalls and deadlocks are reported, never silent.
#include <atomic>
#include <thread>

#include "kernel_fixture.h"

namespace {

std::atomic<bool> g_release{false};
std::atomic<bool> g_urgent_ran{false};
std::atomic<bool> g_spinning{false};
KernelSemaphore g_signal;

// Free-running virtual time with a short stall budget.
void start_free_running(uint32_t stall_budget_ms) {
  KernelConfig config{true, false, stall_budget_ms};
  kernel_init(&config);
}

}  // namespace

TEST(KernelWatch, AStallIsReportedAndTheTickPreemptsIt) {
  start_free_running(50);
  g_release = false;
  g_urgent_ran = false;
  g_spinning = false;
  kernel_semaphore_create_static(&g_signal, 1, 0);
  static KernelTask spinner, urgent, waker;
  kernel_task_create_static(&urgent, "urgent", 256, nullptr, 20, nullptr, [](void*) {
    kernel_semaphore_take(&g_signal, kKernelWaitForever);
    g_urgent_ran = true;
    g_release = true;
    kernel_task_suspend(nullptr);
  });
  kernel_task_create_static(&spinner, "spinner", 256, nullptr, 10, nullptr, [](void*) {
    g_spinning = true;
    while (!g_release) {
    }
    kernel_task_suspend(nullptr);
  });
  // Keeps a time-out pending, so that the run is not a deadlock meanwhile.
  kernel_task_create_static(&waker, "waker", 256, nullptr, 5, nullptr, [](void*) {
    for (;;) kernel_task_delay(1000);
  });
  ::testing::internal::CaptureStderr();
  kernel_scheduler_start_detached();
  kernel_wait_started();
  while (!g_spinning) std::this_thread::yield();
  // The interrupt cannot run while the spinner never enters the kernel; the
  // watch's tick takes it there.
  kernel_interrupt_pend(40, 6, [](void*) { kernel_semaphore_give_from_isr(&g_signal, nullptr); }, nullptr);
  for (int i = 0; i < 20'000 && !g_urgent_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_urgent_ran) << "the stalled task was never preempted";
  EXPECT_NE(err.find("kernel: task \"spinner\" has run "), std::string::npos) << err;
  EXPECT_NE(err.find(" ms without entering the kernel: it stalls the simulated processor\n"), std::string::npos)
      << err;
  g_release = true;
  kernel_shutdown();
}

namespace {

KernelQueue g_queue;
uint8_t g_queue_storage[4];
KernelMutex g_mutex;
KernelTask g_holder, g_queue_waiter, g_mutex_waiter;

void deadlock() {
  start_free_running(0);
  kernel_queue_create_static(&g_queue, 1, 4, g_queue_storage);
  kernel_mutex_create_static(&g_mutex, false);
  kernel_task_create_static(&g_holder, "holder", 256, nullptr, 12, nullptr, [](void*) {
    kernel_mutex_take(&g_mutex, kKernelWaitForever);
    kernel_task_suspend(nullptr);
  });
  kernel_task_create_static(&g_mutex_waiter, "taker", 256, nullptr, 11, nullptr, [](void*) {
    kernel_mutex_take(&g_mutex, kKernelWaitForever);
  });
  kernel_task_create_static(&g_queue_waiter, "reader", 256, nullptr, 10, nullptr, [](void*) {
    uint32_t item;
    kernel_queue_receive(&g_queue, &item, kKernelWaitForever);
  });
  kernel_scheduler_start();
}

}  // namespace

TEST(KernelWatchDeathTest, AllTasksBlockedForEverIsADeadlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(deadlock(), ::testing::ExitedWithCode(kKernelExitDeadlock),
              "kernel: deadlock at 0 ms: every task waits for ever.*\n"
              ".*\"reader\" \\(priority 10\\): blocked on a queue at 0x[0-9a-f]+\n"
              ".*\"taker\" \\(priority 11\\): blocked on a mutex at 0x[0-9a-f]+ held by \"holder\"\n"
              ".*\"holder\" \\(priority 12\\): suspended\n");
}

TEST(KernelWatch, AnOpenInputSourceOrATimeOutIsNoDeadlock) {
  start_free_running(0);
  static KernelInputSource source;
  kernel_input_open(&source, "keys");
  static KernelTask reader;
  static KernelSemaphore got;
  kernel_semaphore_create_static(&got, 1, 0);
  kernel_task_create_static(&reader, "reader", 256, nullptr, 10, nullptr, [](void*) {
    kernel_semaphore_take(&got, kKernelWaitForever);
    kernel_task_delay(5);  // a time-out is pending: still no deadlock
    kernel_task_suspend(nullptr);
  });
  kernel_scheduler_start_detached();
  kernel_wait_started();
  kernel_input_deliver(&source, 0, [](void*) {
    kernel_interrupt_pend(41, 6, [](void*) { kernel_semaphore_give_from_isr(&got, nullptr); }, nullptr);
  }, nullptr);
  while (kernel_task_state(&reader) != KernelTaskStateSuspended) std::this_thread::yield();
  EXPECT_EQ(kernel_tick_count(), 5u);
  kernel_shutdown();  // closing the source first would leave a deadlock
}
