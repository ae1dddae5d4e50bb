/*
 * Measures delays and timers against the simulated clock, which makes exact tick counts possible.
 * Delays are tested in a thread, where they sleep, and before the scheduler starts, where they
 * spin. Timer callbacks run in the TimersSrv thread and leave their results in static variables.
 */
#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/timer.h"

using TimingTest = CoreTest;

TEST_F(TimingTest, DelayMsSleepsOneTickMore) {
  run_thread([] {
    uint32_t t0 = kova_get_tick();
    // One tick is added so that a full millisecond has passed wherever in a tick the call came.
    // Zero does not sleep, and kova_delay_tick adds nothing: 2 + 5 = 7.
    kova_delay_ms(1);
    EXPECT_EQ(kova_get_tick() - t0, 2u);
    kova_delay_ms(0);
    EXPECT_EQ(kova_get_tick() - t0, 2u);
    kova_delay_tick(5);
    EXPECT_EQ(kova_get_tick() - t0, 7u);
  });
}

TEST(TimingBeforeScheduler, DelayMsSpinsTheWholeTime) {
  // Sets up kernel and chip by hand instead of using the fixture and starts no thread, so the
  // delay can only spin.
  KernelConfig config{true, true};
  kernel_init(&config);
  HostChipConfig chip{};
  chip.log_level = -1;
  host_chip_configure(&chip);
  kova_hal_init_core();
  uint64_t before = kernel_clock_now_ns();
  kova_delay_ms(200);
  uint64_t spent = kernel_clock_now_ns() - before;
  EXPECT_GE(spent, 200'000'000u);
  EXPECT_LT(spent, 201'000'000u);
}

TEST_F(TimingTest, TimerRunsInTimersSrvAndRestartsFromTheCall) {
  static std::vector<std::string> fired;
  fired.clear();
  run_thread([] {
    KovaTimer* t = kova_timer_alloc(
        [](void*) {
          fired.push_back(std::string(kova_thread_get_name(kova_thread_get_current_id())) + "@" +
                          std::to_string(kova_get_tick()));
        },
        KovaTimerTypeOnce, nullptr);
    uint32_t t0 = kova_get_tick();
    EXPECT_EQ(kova_timer_start(t, 10), KovaStatusOk);
    kova_delay_tick(6);
    EXPECT_EQ(kova_timer_start(t, 10), KovaStatusOk);  // due at t0 + 16 now
    kova_delay_tick(20);
    // A single entry shows that the restart replaced the first deadline, t0 + 10, instead of
    // adding to it.
    EXPECT_EQ(fired, (std::vector<std::string>{"TimersSrv@" + std::to_string(t0 + 16)}));
    // The longest time accepted; one tick more crashes in the last test.
    EXPECT_EQ(kova_timer_start(t, 0xFFFFFFFEu), KovaStatusOk);
    kova_timer_free(t);
  });
}

TEST_F(TimingTest, FreedTimerNeverFiresAgain) {
  static int count = 0;
  run_thread([] {
    KovaTimer* t = kova_timer_alloc([](void*) { ++count; }, KovaTimerTypePeriodic, nullptr);
    kova_timer_start(t, 5);
    kova_delay_tick(11);
    // The period of 5 fits twice into 11 ticks, at 5 and 10.
    EXPECT_EQ(count, 2);
    kova_timer_free(t);  // the timer is due while the free is queued
    // Ten more periods would fit here, so a timer that outlived its free would show in the count.
    kova_delay_tick(50);
    EXPECT_EQ(count, 2);
  });
}

TEST_F(TimingTest, BadTimerCallsCrash) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        KovaTimer* t = kova_timer_alloc([](void*) {}, KovaTimerTypeOnce, nullptr);
        kova_timer_start(t, 0xFFFFFFFFu);
      },
      testing::ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT((log_to_stderr(), kova_timer_alloc(nullptr, KovaTimerTypeOnce, nullptr)), testing::ExitedWithCode(86),
              "kova_check failed");
}
