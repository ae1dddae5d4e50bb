// A test that hangs is reported, with the kernel's state, before the test
// runner's time-out, and ends the program with a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "kernel/kernel_controller.h"

namespace {

KernelSemaphore g_never_given;

// A firmware task waits for ever, and so does the host code that drives it.
void hang() {
  KernelConfig config{true, true};
  kernel_init(&config);
  kernel_semaphore_create_static(&g_never_given, 1, 0);
  static KernelTask waiter;
  kernel_task_create_static(&waiter, "waiter", 256, nullptr, 10, nullptr,
                            [](void*) { kernel_semaphore_take(&g_never_given, kKernelWaitForever); });
  kernel_scheduler_start_detached();
  kernel_run_for(20);
  std::promise<void> never;
  never.get_future().wait();
}

}  // namespace

TEST(TestHangDeathTest, AHangIsReportedBeforeTheTimeOut) {
  // The child runs this test again, with its own hang timer of 2 s.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(setenv("TAVO_TEST_HANG_REPORT_S", "2", 1), 0);
  EXPECT_EXIT(hang(), ::testing::ExitedWithCode(1),
              "test hang: TestHangDeathTest.AHangIsReportedBeforeTheTimeOut has run 2 s\n"
              "kernel: state at 20 ms of device time \\(virtual time, controlled\\), scheduler started\n"
              "  running: nothing\n"
              "(.*\n)?  \"waiter\" \\(priority 10\\): blocked on a semaphore at 0x[0-9a-f]+\n"
              "(.*\n)*host threads:\n");
}
