/*
 * Follows kernel threads through their life, from start, state reports and return code to joining
 * and freeing, and checks what belongs to each thread: appid, standard input and output, flags,
 * signals and stack size. Threads hand their results to static variables or through their context
 * pointer, and these are compared once the thread has ended. A finished thread is reported as
 * stopped by Init, not by itself, so several tests depend on when Init gets to run.
 */
#include "core_fixture.h"
#include "kova/core/kernel.h"

#include <vector>

using ThreadTest = CoreTest;

namespace {
struct StateRecord {
  std::vector<std::string> seen;
};
void record_state(KovaThread*, KovaThreadState state, void* context) {
  // Indexed by the state's value, so the order must match the enum from 0 for Stopped to 3 for
  // Running.
  static const char* names[] = {"Stopped", "Stopping", "Starting", "Running"};
  // The current thread, not the one whose state changed: the test is about who makes the report.
  const char* who = kova_thread_get_name(kova_thread_get_current_id());
  static_cast<StateRecord*>(context)->seen.push_back(std::string(names[state]) + " in " + (who ? who : "?"));
}
}  // namespace

TEST_F(ThreadTest, StatesPassInOrderEachReportedInItsThread) {
  static StateRecord record;
  record.seen.clear();
  run_thread(
      [] {
        KovaThread* t = kova_thread_alloc_ex(
            "Worker", 1024, [](void*) -> int32_t { return 7; }, nullptr);
        kova_thread_set_state_callback(t, record_state);
        kova_thread_set_state_context(t, &record);
        kova_thread_start(t);
        EXPECT_TRUE(kova_thread_join(t));
        EXPECT_EQ(kova_thread_get_return_code(t), 7);
        kova_thread_free(t);
      },
      60'000, "Owner");
  // Starting is reported by the thread that calls start, and Stopped by Init, since the worker can
  // no longer run by then.
  EXPECT_EQ(record.seen, (std::vector<std::string>{"Starting in Owner", "Running in Worker", "Stopping in Worker",
                                                   "Stopped in Init"}));
}

TEST_F(ThreadTest, AppidIsInheritedAndSystemOutsideKovaThreads) {
  run_thread([] {
    KovaThread* self = kova_thread_get_current();
    EXPECT_STREQ(self->appid, "unknown");
    // Looks for the kernel's own (-_-) task among up to 16 tasks. It reads as "system", as does a
    // null id.
    KernelTaskSnapshot tasks[16];
    size_t n = kernel_task_snapshot(tasks, 16, nullptr);
    for (size_t i = 0; i < n; ++i) {
      if (std::string(tasks[i].name) == "(-_-)") {
        EXPECT_STREQ(kova_thread_get_appid(tasks[i].handle), "system");
      }
    }
    EXPECT_STREQ(kova_thread_get_appid(nullptr), "system");
  });
}

TEST_F(ThreadTest, StdoutIsLineBufferedPerThread) {
  static std::vector<std::string> writes;
  writes.clear();
  run_thread([] {
    // Stores each delivery as a string of its own, so the comparison shows how the bytes were
    // grouped, not just their sequence.
    kova_thread_set_stdout_callback([](const char* d, size_t n, void*) { writes.emplace_back(d, n); }, nullptr);
    kova_thread_stdout_write("ab", 2);
    kova_thread_stdout_write("c\n", 2);       // joined with the pending text
    kova_thread_stdout_write("one\ntwo", 7);  // up to the newline, the rest waits
    kova_thread_stdout_write("x\ny\n", 4);    // ends in a newline: one piece, with "two"
    kova_thread_stdout_write("tail", 4);      // delivered when the thread ends
  });
  EXPECT_EQ(writes, (std::vector<std::string>{"abc\n", "one\n", "twox\ny\n", "tail"}));
}

TEST_F(ThreadTest, StdinDeliversUnreadBytesFirstThenAsksTheCallback) {
  static std::vector<size_t> asked;
  asked.clear();
  run_thread([] {
    kova_thread_set_stdin_callback(
        [](char*, size_t size, uint32_t, void*) -> size_t {
          // Notes how many bytes were asked for and supplies none, so the reads return unread
          // bytes alone.
          asked.push_back(size);
          return 0;
        },
        nullptr);
    kova_thread_stdin_unread("xyz", 3);
    char buffer[4] = {};
    EXPECT_EQ(kova_thread_stdin_read(buffer, 2, 0), 2u);
    EXPECT_EQ(std::string(buffer, 2), "xy");
    EXPECT_EQ(kova_thread_stdin_read(buffer, 4, 0), 1u);
    EXPECT_EQ(buffer[0], 'z');
  });
  // The first read is filled from "xyz", yet the callback is still asked, for 0 bytes. The second
  // finds only "z" and asks for the other 4 - 1 = 3.
  EXPECT_EQ(asked, (std::vector<size_t>{0, 3}));
}

TEST_F(ThreadTest, FlagsWaitEndsAtItsDeadlineDespiteUnrelatedBits) {
  run_thread([] {
    KovaThreadId self = kova_thread_get_current_id();
    KovaThread* poker = kova_thread_alloc_ex(
        "Poker", 1024,
        [](void* target) -> int32_t {
          // Sets a bit the main thread is not waiting for, 30 ticks into its wait of 100. The wait
          // must go on for the remaining 70 ticks, neither ending at 30 nor starting over and
          // ending at 130.
          kova_delay_tick(30);
          kova_thread_flags_set(target, 0x4);
          return 0;
        },
        self);
    kova_thread_start(poker);
    uint32_t start = kova_get_tick();
    EXPECT_EQ(kova_thread_flags_wait(0x1, KovaFlagWaitAny, 100), KovaFlagErrorTimeout);
    EXPECT_EQ(kova_get_tick() - start, 100u);
    // The unrelated bit survived the failed wait and is taken now, so the same wait fails straight
    // after.
    EXPECT_EQ(kova_thread_flags_wait(0x4, KovaFlagWaitAny, 0), 0x4u);
    EXPECT_EQ(kova_thread_flags_wait(0x4, KovaFlagWaitAny, 0), KovaFlagErrorResource);  // cleared
    EXPECT_EQ(kova_thread_flags_set(self, 0x80000000u), KovaFlagErrorParameter);
    EXPECT_EQ(kova_thread_flags_set(self, 0x3), 0x3u);
    // NoClear leaves both bits set, which is why the next wait for all of them still succeeds.
    EXPECT_EQ(kova_thread_flags_wait(0x3, KovaFlagWaitAll | KovaFlagNoClear, 0), 0x3u);
    EXPECT_EQ(kova_thread_flags_wait(0x3, KovaFlagWaitAll, 0), 0x3u);
    kova_thread_join(poker);
    kova_thread_free(poker);
  });
}

TEST_F(ThreadTest, SignalRunsInTheCallersThread) {
  run_thread([] {
    KovaThread* t = kova_thread_alloc();
    EXPECT_FALSE(kova_thread_signal(t, KovaSignalExit, nullptr));
    // The context is the calling thread, so the callback returns true only if it runs in that
    // thread. The target was never started and could not run it.
    kova_thread_set_signal_callback(
        t,
        [](uint32_t signal, void*, void* ctx) { return signal == KovaSignalExit && kova_thread_get_current() == ctx; },
        kova_thread_get_current());
    EXPECT_TRUE(kova_thread_signal(t, KovaSignalExit, nullptr));
    kova_thread_free(t);
  });
}

TEST_F(ThreadTest, StackSizeLimits) {
  run_thread([] {
    KovaThread* t = kova_thread_alloc();
    // 262140 is accepted, while 262144, just four bytes more, is among the sizes refused below,
    // along with 1022, which is no multiple of four, and zero.
    kova_thread_set_stack_size(t, 262140);
    EXPECT_EQ(t->stack_size, 262140u);
    kova_thread_free(t);
  });
  for (size_t bad : {size_t{262144}, size_t{1022}, size_t{0}}) {
    EXPECT_EXIT((log_to_stderr(), kova_thread_set_stack_size(kova_thread_alloc(), bad)), testing::ExitedWithCode(86),
                "kova_check failed")
        << bad;
  }
}

TEST_F(ThreadTest, ReturningServiceCrashes) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        KovaThread* s = kova_thread_alloc_service(
            "Svc", 1024, [](void*) -> int32_t { return 0; }, nullptr);
        kova_thread_start(s);
        kernel_run_for(10);
      },
      testing::ExitedWithCode(86), "\\[CRASH\\]\\[Svc\\] Service threads MUST NOT return");
}

TEST_F(ThreadTest, NinthFinishingThreadWaitsForTheReaper) {
  run_thread([] {
    // Nine threads end at once while Init (priority 4) cannot run: the queue
    // holds eight, the ninth waits, and all are reaped once this thread sleeps.
    std::vector<KovaThread*> threads;
    for (int i = 0; i < 9; ++i) {
      KovaThread* t = kova_thread_alloc_ex(
          "Quick", 1024, [](void*) -> int32_t { return 0; }, nullptr);
      // High priority makes each thread run to its end as soon as it is started, before this loop
      // goes on.
      kova_thread_set_priority(t, KovaThreadPriorityHigh);
      kova_thread_start(t);
      threads.push_back(t);
    }
    for (KovaThread* t : threads) {
      EXPECT_EQ(t->state, KovaThreadStateStopping);  // none reaped yet, the ninth waits for room
      EXPECT_FALSE(t->stop_reported);
    }
    // The first join blocks this thread, which gives Init its chance to empty the queue and let
    // the ninth thread in.
    for (KovaThread* t : threads) {
      kova_thread_join(t);
      kova_thread_free(t);
    }
  });
}

TEST_F(ThreadTest, JoinOfAThreadNeverStartedReturnsAtOnce) {
  run_thread(
      [] {
        KovaThread* t = kova_thread_alloc_ex(
            "Idle", 1024, [](void*) -> int32_t { return 0; }, nullptr);
        uint32_t start = kova_get_tick();
        EXPECT_TRUE(kova_thread_join(t));
        // An unchanged tick shows that the join did not wait at all.
        EXPECT_EQ(kova_get_tick(), start);
        kova_thread_free(t);
      },
      1'000);
}
