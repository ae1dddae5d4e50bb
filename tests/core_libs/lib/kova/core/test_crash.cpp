/*
 * Enters the crash routine from a thread, from main before the scheduler runs, from an interrupt
 * handler, from a log handler and from a kernel assertion, and matches the report that comes out.
 * Each crashing body runs in a death-test child that routes its log to stderr first and must exit
 * with code 86. The last test crashes nothing: it checks that nested critical sections hold an
 * interrupt back until the outermost exit.
 */
#include "core_fixture.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/mutex.h"

using CrashTest = CoreTest;

TEST_F(CrashTest, ReportNamesThreadMessageRegistersAndHeap) {
  // The heap total is matched as an exact number, so a change of the heap's size must be followed
  // here. The registers between r0 and lr are skipped by the pattern.
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] { kova_crash("it broke"); }, 1000, "Breaker");
      },
      testing::ExitedWithCode(86),
      "\\[CRASH\\]\\[Breaker\\] it broke\r\n\tr0 : [0-9a-f]+(.|\r|\n|\t)*\tlr : [0-9a-f]+\r\n\tstack watermark: "
      "[0-9]+\r\n\t     heap total: 2275472\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+\r\n\n"
      "No additional crash handler defined.\r\n\r\nSystem halted. Connect debugger for more info\r\n");
}

TEST_F(CrashTest, MessagesOfTheChecks) {
  // A null message is replaced by a default text, and code outside run_thread is reported under
  // the name main.
  EXPECT_EXIT((log_to_stderr(), kova_crash(nullptr)), testing::ExitedWithCode(86), "\\[main\\] Fatal Error");
  EXPECT_EXIT(
      {
        log_to_stderr();
        kova_assert(1 == 2);
      },
      testing::ExitedWithCode(86), "kova_assert failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        kova_check(false);
      },
      testing::ExitedWithCode(86), "kova_check failed");
}

// The host build names the failed condition and its place before the report.
TEST_F(CrashTest, FailedChecksNameTheirConditionAndPlace) {
  // The anchor at the start requires the condition's line to come out before the report. The line
  // number is matched as digits, so moving the test does not break it.
  EXPECT_EXIT(
      {
        log_to_stderr();
        kova_check(2 + 2 == 5);
      },
      testing::ExitedWithCode(86),
      "^kova_check failed: 2 \\+ 2 == 5 at [^\n]*test_crash\\.cpp:[0-9]+\n(.|\r|\n)*\\[CRASH\\]\\[main\\] "
      "kova_check failed\r\n");
  EXPECT_EXIT(
      {
        log_to_stderr();
        kova_assert(sizeof(int) == 1);
      },
      testing::ExitedWithCode(86), "^kova_assert failed: sizeof\\(int\\) == 1 at [^\n]*test_crash\\.cpp:[0-9]+\n");
}

// Brings the kernel up by hand, because the plain TEST below has no fixture to do it, and crashes
// without having started a thread.
static void crash_early() {
  KernelConfig config{true, true};
  kernel_init(&config);
  kova_hal_init_core();
  kova_init();
  CoreTest::log_to_stderr();
  kova_crash("early");
}

TEST(CrashBeforeScheduler, NamesMainAndStillPrintsTheWatermark) {
  // In this style the child runs the test program afresh, so crash_early initialises a kernel that
  // nothing has used before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crash_early(), testing::ExitedWithCode(86), "\\[CRASH\\]\\[main\\] early(.|\r|\n|\t)*stack watermark: 0");
}

// The number given to the pend call, 250, is what must appear after ISR in the place where a
// thread's name would stand.
TEST_F(CrashTest, InterruptWithoutNameShowsItsNumber) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        kernel_interrupt_pend(
            250, 6, [](void*) { kova_crash("in handler"); }, nullptr);  // no such line on the chip
        kernel_run_until_idle();
      },
      testing::ExitedWithCode(86), "\\[CRASH\\]\\[ISR 250\\] in handler");
}

TEST_F(CrashTest, ReportGetsOutWhileAnotherThreadHoldsTheLogMutex) {
  // A handler that crashes while the writer holds the log mutex: the report
  // must still reach the outputs.
  EXPECT_EXIT(
      {
        log_to_stderr();
        kova_log_add_handler(KovaLogHandler{[](const uint8_t* d, size_t n, void*) {
                                              // The bytes come with a length, so the string is
                                              // built from both rather than relying on a
                                              // terminator.
                                              if (std::string(reinterpret_cast<const char*>(d), n).find("trigger") !=
                                                  std::string::npos) {
                                                // This text must not contain the word looked for
                                                // above, or a report passed to this handler would
                                                // crash again.
                                                kova_crash("crashed under the log lock");
                                              }
                                            },
                                            nullptr});
        run_thread([] { KOVA_LOG_I("T", "trigger"); }, 1000, "Logger");
      },
      testing::ExitedWithCode(86), "\\[CRASH\\]\\[Logger\\] crashed under the log lock");
}

TEST_F(CrashTest, KernelAssertionAndAbortGoThroughTheCrashRoutine) {
  // Called outside run_thread, so there is no thread to put to sleep and the kernel's own
  // assertion fires.
  EXPECT_EXIT((log_to_stderr(), kernel_task_delay(5)), testing::ExitedWithCode(86), "FreeRTOS Assert");
}

TEST_F(CrashTest, NestedCriticalSectionsMaskUntilTheOutermostExit) {
  static int ran = 0;
  run_thread([] {
    KOVA_CRITICAL_ENTER();
    {
      __KovaCriticalInfo inner = __kova_critical_enter();
      kernel_interrupt_pend(
          70, 6, [](void*) { ++ran; }, nullptr);
      // Gives the pending interrupt time to run if the mask were not holding.
      kova_delay_us(10);
      __kova_critical_exit(inner);
      // Leaving the inner section restores the state its enter returned, which is still masked by
      // the outer one.
      EXPECT_EQ(ran, 0);
    }
    KOVA_CRITICAL_EXIT();
    // The held interrupt must have run by the time the outer exit returns, before the next
    // statement.
    EXPECT_EQ(ran, 1);
  });
}
