// Stalls and deadlocks are reported, never silent.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "host_guard.h"
#include "kernel_fixture.h"

namespace {

// Runs the simulated kernel in virtual time and checks what its watch and its state report print.
// Each test fills a KernelConfig, creates its semaphores, sources and tasks in static storage, and
// only then starts the scheduler. The detached start leaves the test on its own host thread, from
// where it delivers input, polls shared atomics or task states, and shuts the kernel down at the
// end. The deadlock case instead ends the process from inside the scheduler, so it runs as a death
// test.
std::atomic<bool> g_release{false};
std::atomic<bool> g_urgent_ran{false};
std::atomic<bool> g_spinning{false};
KernelSemaphore g_signal;

// Free-running virtual time with a short stall budget.
void start_free_running(uint32_t stall_budget_ms) {
  // The second flag is false, so time runs by itself; the state report test passes true there, and
  // its report then says "controlled".
  KernelConfig config{true, false, stall_budget_ms};
  kernel_init(&config);
}

}  // namespace

TEST(KernelWatch, AStallIsReportedAndTheTickPreemptsIt) {
  start_free_running(50);
  // The flags outlive the test body, so they are cleared for a repeated run, and before a task
  // exists that could set them.
  g_release = false;
  g_urgent_ran = false;
  g_spinning = false;
  // It starts empty, so "urgent" blocks on its first take and leaves the processor to the spinner
  // until the interrupt gives the semaphore.
  kernel_semaphore_create_static(&g_signal, 1, 0);
  static KernelTask spinner, urgent, waker;
  // At 20 this task outranks the spinner's 10. Once woken it has to preempt the loop, and it is
  // also the one that ends the loop, by setting g_release.
  kernel_task_create_static(&urgent, "urgent", 256, nullptr, 20, nullptr, [](void*) {
    kernel_semaphore_take(&g_signal, kKernelWaitForever);
    g_urgent_ran = true;
    g_release = true;
    kernel_task_suspend(nullptr);
  });
  kernel_task_create_static(&spinner, "spinner", 256, nullptr, 10, nullptr, [](void*) {
    g_spinning = true;
    // The loop makes no kernel call, which is the stall under test. The flag must be atomic: with
    // a plain bool the compiler could read it once and spin for ever.
    while (!g_release) {
    }
    kernel_task_suspend(nullptr);
  });
  // Keeps a time-out pending, so that the run is not a deadlock meanwhile.
  kernel_task_create_static(&waker, "waker", 256, nullptr, 5, nullptr, [](void*) {
    // The lowest of the three, it gets its turn once the other two have suspended themselves.
    for (;;) kernel_task_delay(1000);
  });
  ::testing::internal::CaptureStderr();
  // The capture has already begun above, so a report printed right after the start is not lost.
  kernel_scheduler_start_detached();
  kernel_wait_started();
  while (!g_spinning) std::this_thread::yield();
  // The interrupt cannot run while the spinner never enters the kernel; the
  // watch's tick takes it there.
  kernel_interrupt_pend(
      40, 6, [](void*) { kernel_semaphore_give_from_isr(&g_signal, nullptr); }, nullptr);
  // Bounds the wait in host time, so that a missing preemption fails the expectations below and
  // does not hang the run.
  const auto end = std::chrono::steady_clock::now() + kHostGuard;
  while (!g_urgent_ran && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_urgent_ran) << "the stalled task was never preempted";
  // The number of milliseconds falls between this pattern and the next one and stays unmatched, as
  // it differs from run to run.
  EXPECT_NE(err.find("kernel: task \"spinner\" has run "), std::string::npos) << err;
  EXPECT_NE(err.find(" ms without entering the kernel: it stalls the simulated processor\n"), std::string::npos) << err;
  // If the preemption failed, the spinner is still looping here; this lets it out before the
  // shutdown.
  g_release = true;
  kernel_shutdown();
}

namespace {

KernelQueue g_queue;
// Room for one item of four bytes, matching the length and item size given at creation and the
// uint32_t that "reader" receives into.
uint8_t g_queue_storage[4];
KernelMutex g_mutex;
KernelTask g_holder, g_queue_waiter, g_mutex_waiter;

// Builds the deadlock by priority. The holder (12) runs first, takes the mutex and suspends with
// it, the taker (11) blocks on that mutex, and the reader (10) blocks on the empty queue. No
// time-out is pending, so device time is still 0 when the report comes.
void deadlock() {
  start_free_running(0);
  kernel_queue_create_static(&g_queue, 1, 4, g_queue_storage);
  kernel_mutex_create_static(&g_mutex, false);
  kernel_task_create_static(&g_holder, "holder", 256, nullptr, 12, nullptr, [](void*) {
    kernel_mutex_take(&g_mutex, kKernelWaitForever);
    kernel_task_suspend(nullptr);
  });
  kernel_task_create_static(&g_mutex_waiter, "taker", 256, nullptr, 11, nullptr,
                            [](void*) { kernel_mutex_take(&g_mutex, kKernelWaitForever); });
  kernel_task_create_static(&g_queue_waiter, "reader", 256, nullptr, 10, nullptr, [](void*) {
    uint32_t item;
    kernel_queue_receive(&g_queue, &item, kKernelWaitForever);
  });
  kernel_scheduler_start();
}

}  // namespace

TEST(KernelWatchDeathTest, AllTasksBlockedForEverIsADeadlock) {
  // The threadsafe style starts the child as a fresh run of the test program instead of a bare
  // fork, so host threads of earlier tests cannot disturb it.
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
  // Opened before the start: the reader's first act is to wait for ever, and without an open
  // source that would already be a deadlock.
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
  // The chain is entry at time 0, interrupt, semaphore, reader. The reader then delays 5 ms and
  // suspends, which is why the tick count ends at 5.
  kernel_input_deliver(
      &source, 0,
      [](void*) {
        kernel_interrupt_pend(
            41, 6, [](void*) { kernel_semaphore_give_from_isr(&got, nullptr); }, nullptr);
      },
      nullptr);
  while (kernel_task_state(&reader) != KernelTaskStateSuspended) std::this_thread::yield();
  EXPECT_EQ(kernel_tick_count(), 5u);
  kernel_shutdown();  // closing the source first would leave a deadlock
}

namespace {

// No code here gives this semaphore, so a task that takes it stays blocked until the shutdown.
KernelSemaphore g_never;

// Free-running virtual time with a one-second hold report and two tasks:
// one waits for ever, one would let time pass.
void start_with_sleepers() {
  KernelConfig config{true, false, 0, 1000};
  kernel_init(&config);
  kernel_semaphore_create_static(&g_never, 1, 0);
  static KernelTask waiter, sleeper;
  kernel_task_create_static(&waiter, "waiter", 256, nullptr, 10, nullptr,
                            [](void*) { kernel_semaphore_take(&g_never, kKernelWaitForever); });
  kernel_task_create_static(&sleeper, "sleeper", 256, nullptr, 5, nullptr, [](void*) {
    // Its time-outs fall due at 250, 500, 750 and 1000 ms, so with time standing at 900 the next
    // entry is the one at 1000.
    for (;;) kernel_task_delay(250);
  });
}

// Standard error into a file that can be read while it fills.
class StderrFile {
 public:
  StderrFile() {
    // Text still buffered belongs to the old standard error and has to leave before descriptor 2
    // changes.
    std::fflush(stderr);
    char path[] = "/tmp/kernel_watch_XXXXXX";
    fd_ = mkstemp(path);
    // The name goes at once, but the file lives on while a descriptor is open, so nothing stays
    // behind in /tmp even after a crash.
    unlink(path);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
  }
  std::string text() const {
    std::string all;
    char buffer[4096];
    ssize_t n = 0;
    // Descriptor 2 shares its file offset with fd_. Reading with pread leaves that offset alone,
    // so later reports are still appended at the end. With 5000 bytes the reads return 4096, 904
    // and then 0, which ends the loop.
    for (off_t at = 0; (n = pread(fd_, buffer, sizeof buffer, at)) > 0; at += n) all.append(buffer, n);
    return all;
  }
  // Waits (host time: the watch measures host time) until `text` shows up.
  bool wait_for(const char* text, int ms) const {
    for (int i = 0; i < ms && this->text().find(text) == std::string::npos; i += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return this->text().find(text) != std::string::npos;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace

// A source that never lets go stops device time for good: the watch says
// which one, once, and the run goes on. A source waiting for a person is
// not reported.
TEST(KernelWatch, DeviceTimeHeldByASourceIsReportedByName) {
  start_with_sleepers();
  static KernelInputSource network, console;
  kernel_input_open(&network, "wifi network");
  kernel_input_open(&console, "console");
  // Holds time at 0 from the start. Otherwise free-running time could pass 900 ms before the
  // delivery below is queued.
  kernel_input_hold_waiting(&console);
  StderrFile err;
  kernel_scheduler_start_detached();
  kernel_wait_started();
  kernel_input_deliver(
      &network, 900'000'000, [](void* source) { kernel_input_hold(static_cast<KernelInputSource*>(source), true); },
      &network);
  kernel_input_close(&console);  // time runs to the network's entry, then stands
  EXPECT_TRUE(err.wait_for("kernel: device time has stood at 900 ms for ", kHostGuardSeconds * 1000)) << err.text();
  // This line comes after the others matched below, so waiting for it keeps the snapshot from
  // being taken halfway through a report.
  EXPECT_TRUE(err.wait_for("  next timed entry: ", kHostGuardSeconds * 1000)) << err.text();
  const std::string report = err.text();
  EXPECT_NE(report.find(" s, held by \"wifi network\"\nkernel: state at 900 ms of device time (virtual time), "
                        "scheduler started\n  running: nothing\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  \"waiter\" (priority 10): blocked on a semaphore at 0x"), std::string::npos) << report;
  EXPECT_NE(report.find("  input \"wifi network\": open, holds time\n"
                        "  next timed entry: due at 1000 ms, the time-out of \"sleeper\"\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(kernel_tick_count(), 900u);

  // Let go, then held at 1100 ms only for a person: time stands, unreported.
  kernel_input_deliver(
      &network, 1'100'000'000, [](void* source) { kernel_input_hold_waiting(static_cast<KernelInputSource*>(source)); },
      &network);
  // The entry at 1100 ms is queued while time still stands at 900; released first, time could run
  // past it.
  kernel_input_hold(&network, false);
  // 1300 ms of host time is longer than the 1000 ms hold report set in start_with_sleepers, so an
  // unwanted report would have had time to appear.
  EXPECT_FALSE(err.wait_for("stood at 1100 ms", 1300)) << err.text();
  EXPECT_EQ(err.text(), report);
  EXPECT_EQ(kernel_tick_count(), 1100u);
  kernel_shutdown();
}

TEST(KernelWatch, StateReportNamesTasksSourcesAndTheNextEntry) {
  KernelConfig config{true, true};
  kernel_init(&config);
  kernel_semaphore_create_static(&g_never, 1, 0);
  static KernelTask waiter, sleeper;
  kernel_task_create_static(&waiter, "waiter", 256, nullptr, 10, nullptr,
                            [](void*) { kernel_semaphore_take(&g_never, kKernelWaitForever); });
  kernel_task_create_static(&sleeper, "sleeper", 256, nullptr, 5, nullptr, [](void*) { kernel_task_delay(40); });
  static KernelInputSource keys, console;
  kernel_input_open(&keys, "keys");
  kernel_input_open(&console, "console");
  kernel_scheduler_start_detached();
  kernel_run_for(15);
  // Placed after the run, since a hold set earlier would have kept time from reaching 15 ms.
  kernel_input_hold_waiting(&console);
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  kernel_report_state(out);
  // The stream sets text and size when it is flushed or closed, so they are read after this; the
  // buffer is then the caller's to free.
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  // Searching backwards from position 0 can match at the very start alone, so this checks how the
  // report begins.
  EXPECT_EQ(report.rfind("kernel: state at 15 ms of device time (virtual time, controlled), scheduler started\n"
                         "  running: nothing\n",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("  \"sleeper\" (priority 5): blocked on a delay\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  \"TimersSrv\" (priority 2): blocked on a "), std::string::npos) << report;
  EXPECT_NE(report.find("  input \"keys\": open\n"
                        "  input \"console\": open, holds time waiting for a person\n"
                        "  next timed entry: due at 40 ms, the time-out of \"sleeper\"\n"),
            std::string::npos)
      << report;
  // Closing first is harmless here, as the sleeper's time-out at 40 ms is still pending.
  kernel_input_close(&keys);
  kernel_input_close(&console);
  kernel_shutdown();
}
