// The focus timer engine, driven through its blocking calls in virtual time.
// Calls run in short-lived threads; the controller moves the clock between
// them and reads the events the callback recorded, each with its tick.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kova/core/kernel.h"
#include "log_line.h"
#include "tavo_timer.h"
#include "tavo_timer_i.h"

namespace {

std::string describe(const TavoTimerEvent& event) {
  switch (event.type) {
    case TavoTimerEventTypeTick:
      return "Tick " + std::to_string(event.time.elapsed_s) + "/" + std::to_string(event.time.remain_s);
    case TavoTimerEventTypeModeChanged: return std::string("Mode ") + tavo_timer_get_mode_name(event.mode);
    case TavoTimerEventTypeStateChanged: return std::string("State ") + tavo_timer_get_state_name(event.state);
    case TavoTimerEventTypeIntervalEnded: return event.is_force_ended ? "Ended forced" : "Ended";
    default: return "?";
  }
}

using Events = std::vector<std::string>;

class TavoTimerTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    call([this] {
      timer_ = tavo_timer_alloc();
      tavo_timer_set_callback(timer_, record, this);
    });
  }
  void TearDown() override {
    call([this] { tavo_timer_free(timer_); });
    CoreTest::TearDown();
  }

  void call(std::function<void()> body) { run_thread(std::move(body)); }

  // Sets the defaults as changed by `change`.
  void configure(const std::function<void(TavoTimerConfig&)>& change) {
    TavoTimerConfig config = tavo_timer_config_default;
    change(config);
    call([this, &config] { tavo_timer_set_config(timer_, &config); });
  }

  // Events since the last take, and when each came.
  Events take() {
    Events out;
    for (const auto& seen : seen_) out.push_back(seen.text);
    seen_.clear();
    return out;
  }
  std::vector<uint32_t> take_ticks() {
    std::vector<uint32_t> out;
    for (const auto& seen : seen_) out.push_back(seen.tick);
    return out;
  }

  TavoTimerState state() {
    TavoTimerState state{};
    call([&] { state = tavo_timer_get_state(timer_); });
    return state;
  }
  std::string time() {
    TavoTimerTime time{};
    call([&] { tavo_timer_get_time(timer_, &time); });
    return std::to_string(time.elapsed_s) + "/" + std::to_string(time.remain_s);
  }
  std::string cycles() {
    TavoTimerCycles cycles{};
    call([&] { tavo_timer_get_cycles(timer_, &cycles); });
    return std::to_string(cycles.done_count) + "/" + std::to_string(cycles.total_count);
  }
  bool logged(const std::string& line) const {
    return log().find(log_line("TavoTimer") + line + "\r\n") != std::string::npos;
  }

  // Runs `seconds` of a counting phase from remain_s `from`: one Tick per
  // second, a second after `since`, the last one reporting 0.
  void expect_countdown(uint32_t from, uint32_t since) {
    std::vector<uint32_t> ticks = take_ticks();
    Events events = take();
    ASSERT_EQ(events.size(), from);
    for (uint32_t i = 0; i < from; i++) {
      ASSERT_EQ(events[i], "Tick " + std::to_string(i + 1) + "/" + std::to_string(from - i - 1));
      ASSERT_EQ(ticks[i], since + (i + 1) * 1000);
    }
  }

  TavoTimer* timer_ = nullptr;

 private:
  struct Seen {
    uint32_t tick;
    std::string text;
  };
  static void record(const TavoTimerEvent* event, void* context) {
    static_cast<TavoTimerTest*>(context)->seen_.push_back({kernel_tick_count(), describe(*event)});
  }
  std::vector<Seen> seen_;
};

struct Phase {
  const char* state;
  uint32_t seconds;
};

struct SessionCase {
  const char* name;
  void (*config)(TavoTimerConfig&);
  const char* mode;
  std::vector<Phase> phases;
  const char* cycles_after;
};

// clang-format off
const SessionCase kSessions[] = {
    {"default interval, waits at each boundary", [](TavoTimerConfig&) {}, "Interval",
     {{"Work", 1200}, {"Rest", 300}, {"Work", 1200}, {"Rest", 300}, {"Work", 1200}}, "3/3"},
    {"default interval with autostart", [](TavoTimerConfig& c) { c.enable_autostart = true; }, "Interval",
     {{"Work", 1200}, {"Rest", 300}, {"Work", 1200}, {"Rest", 300}, {"Work", 1200}}, "3/3"},
    {"one cycle goes from work straight to idle", [](TavoTimerConfig& c) { c.cycle_count = 1; }, "Interval",
     {{"Work", 1200}}, "1/1"},
    {"simple session is one work phase", [](TavoTimerConfig& c) {
       c.mode = TavoTimerModeSimple;
       c.time_mn = 7;
       c.enable_autostart = true;
     }, "Simple", {{"Work", 420}}, "0/3"},
};
// clang-format on

TEST_F(TavoTimerTest, SessionsRunTheirPhasesInOrder) {
  for (const SessionCase& session : kSessions) {
    SCOPED_TRACE(session.name);
    configure(session.config);
    TavoTimerConfig config = tavo_timer_config_default;
    session.config(config);
    auto started = std::chrono::steady_clock::now();

    call([this] { tavo_timer_start(timer_); });
    const auto& first = session.phases.front();
    ASSERT_EQ(take(),
              (Events{std::string("Mode ") + session.mode, "State Work", "Tick 0/" + std::to_string(first.seconds)}));
    for (size_t k = 0; k < session.phases.size(); k++) {
      const Phase& phase = session.phases[k];
      uint32_t since = kernel_tick_count();
      kernel_run_for(phase.seconds * 1000);
      expect_countdown(phase.seconds, since);
      kernel_run_for(1000);  // the period that finds 0
      if (k + 1 == session.phases.size()) {
        ASSERT_EQ(take(), (Events{"Ended"}));
        break;
      }
      const Phase& next = session.phases[k + 1];
      const std::string full = "0/" + std::to_string(next.seconds);
      if (config.enable_autostart) {
        ASSERT_EQ(take(), (Events{std::string("State ") + next.state, "Tick " + full}));
        continue;
      }
      // Waiting: state and time already name the next phase; nothing counts.
      ASSERT_EQ(take(), (Events{"Ended"}));
      EXPECT_EQ(tavo_timer_get_state_name(state()), std::string(next.state));
      EXPECT_EQ(time(), full);
      kernel_run_for(30'000);
      ASSERT_EQ(take(), Events{});
      call([this] { tavo_timer_start(timer_); });
      ASSERT_EQ(take(),
                (Events{std::string("Mode ") + session.mode, std::string("State ") + next.state, "Tick " + full}));
    }
    EXPECT_EQ(state(), TavoTimerStateIdle);
    EXPECT_EQ(time(), std::to_string(session.phases.back().seconds) + "/0");
    EXPECT_EQ(cycles(), session.cycles_after);
    kernel_run_for(5'000);
    EXPECT_EQ(take(), Events{});
    // Over an hour of virtual time in host seconds (a blink alone; the
    // bound leaves room for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
  }
  EXPECT_TRUE(logged("Current state: Work"));
  EXPECT_TRUE(logged("Started"));
}

TEST_F(TavoTimerTest, SkipStartsTheNextPhaseAtOnceAndEndsTheLastForced) {
  configure([](TavoTimerConfig& c) { c.cycle_count = 2; });
  call([this] { tavo_timer_skip(timer_); });  // idle: nothing
  call([this] { tavo_timer_start(timer_); });
  take();
  kernel_run_for(10'500);
  take();

  call([this] { tavo_timer_skip(timer_); });
  EXPECT_EQ(take(), (Events{"State Rest", "Tick 0/300"}));
  uint32_t skipped_at = kernel_tick_count();
  kernel_run_for(1000);
  EXPECT_EQ(take_ticks(), (std::vector<uint32_t>{skipped_at + 1000}));
  EXPECT_EQ(take(), (Events{"Tick 1/299"}));

  call([this] {
    tavo_timer_toggle(timer_);
    tavo_timer_skip(timer_);  // paused: nothing
    tavo_timer_toggle(timer_);
    tavo_timer_skip(timer_);
  });
  EXPECT_EQ(take(), (Events{"State Work", "Tick 0/1200"}));
  EXPECT_EQ(cycles(), "1/2");

  call([this] { tavo_timer_skip(timer_); });
  EXPECT_EQ(take(), (Events{"Ended forced"}));
  EXPECT_EQ(state(), TavoTimerStateIdle);
  EXPECT_EQ(cycles(), "2/2");
  call([this] { tavo_timer_skip(timer_); });
  kernel_run_for(5'000);
  EXPECT_EQ(take(), Events{});
}

TEST_F(TavoTimerTest, SkipWhileWaitingAtABoundaryDoesNothing) {
  configure([](TavoTimerConfig& c) { c.work_time_mn = 1; });
  call([this] { tavo_timer_start(timer_); });
  kernel_run_for(61'000);
  take();
  call([this] { tavo_timer_skip(timer_); });
  EXPECT_EQ(take(), Events{});
  EXPECT_EQ(state(), TavoTimerStateRest);
  EXPECT_EQ(time(), "0/300");
}

struct AddTimeCase {
  uint32_t phase_mn;  // a Simple session of this length ...
  uint32_t run_s;     // ... counted this far
  int32_t add_mn;
  int64_t expect_s;  // -1: refused
};

// clang-format off
const AddTimeCase kAddTime[] = {
    {20, 200, 5, 1200},    // 1000 up to the next multiple
    {20, 0, 5, 1500},      // a full step from a multiple
    {5, 1, 5, 300},        // 299
    {1440, 100, 5, 86400}, // 86300
    {1440, 0, 5, 86400},   // stays at 24 h
    {20, 200, -5, 900},    // 1000 down to the multiple below
    {15, 0, -5, 600},      // 900: a full step down
    {6, 40, -5, 300},      // 320 held at 5 minutes
    {5, 0, -5, 300},       // 300 stays
    {5, 1, -5, -1},        // 299 refused
    {20, 200, 10, 1200},   // other step sizes follow the same rule
    {20, 200, -10, 600},
    {20, 0, 0, -1},        // no step
    {20, 200, INT32_MAX, 86400},
    {20, 200, INT32_MIN, 300},
};
// clang-format on

TEST_F(TavoTimerTest, AddTimeMovesToTheNextMultipleWithinLimits) {
  for (const AddTimeCase& c : kAddTime) {
    SCOPED_TRACE(std::to_string(c.phase_mn) + " min, " + std::to_string(c.run_s) + " s, add " +
                 std::to_string(c.add_mn));
    call([this] { tavo_timer_stop(timer_); });
    configure([&c](TavoTimerConfig& config) {
      config.mode = TavoTimerModeSimple;
      config.time_mn = c.phase_mn;
    });
    call([this] { tavo_timer_start(timer_); });
    // Half a second into a period, so the restarted second shows.
    kernel_run_for(c.run_s * 1000 + 500);
    take();
    size_t log_before = log().size();

    call([this, &c] { tavo_timer_add_time(timer_, c.add_mn); });
    uint32_t added_at = kernel_tick_count();
    bool overridden = log().find("Interval override", log_before) != std::string::npos;
    if (c.expect_s < 0) {
      EXPECT_EQ(take(), Events{});
      EXPECT_FALSE(overridden);
      continue;
    }
    const std::string elapsed = std::to_string(c.run_s);
    EXPECT_EQ(take(), (Events{"Tick " + elapsed + "/" + std::to_string(c.expect_s)}));
    EXPECT_TRUE(overridden);
    kernel_run_for(999);
    EXPECT_EQ(take(), Events{});
    kernel_run_for(1);
    EXPECT_EQ(take_ticks(), (std::vector<uint32_t>{added_at + 1000}));
    EXPECT_EQ(take(), (Events{"Tick " + std::to_string(c.run_s + 1) + "/" + std::to_string(c.expect_s - 1)}));
  }
}

TEST_F(TavoTimerTest, AddTimeTurnsAnInfiniteSessionIntoFiveMinutes) {
  configure([](TavoTimerConfig& c) { c.mode = TavoTimerModeInfinite; });
  call([this] { tavo_timer_start(timer_); });
  EXPECT_EQ(take(), (Events{"Mode Off", "State Work", "Tick 0/1200"}));
  kernel_run_for(10'000);
  EXPECT_EQ(take(), Events{});  // running, but nothing counts

  call([this] { tavo_timer_add_time(timer_, -5); });
  EXPECT_EQ(take(), Events{});
  call([this] { tavo_timer_add_time(timer_, 5); });
  EXPECT_EQ(take(), (Events{"Mode Simple", "State Work", "Tick 0/300"}));
  TavoTimerConfig config{};
  call([&] { tavo_timer_get_config(timer_, &config); });
  EXPECT_EQ(config.mode, TavoTimerModeInfinite);

  uint32_t since = kernel_tick_count();
  kernel_run_for(300'000);
  expect_countdown(300, since);
  kernel_run_for(1000);
  EXPECT_EQ(take(), (Events{"Ended"}));
  EXPECT_EQ(state(), TavoTimerStateIdle);
}

TEST_F(TavoTimerTest, AddTimeWhilePausedDoesNothing) {
  call([this] { tavo_timer_start(timer_); });
  kernel_run_for(200'000);
  call([this] { tavo_timer_toggle(timer_); });
  take();
  call([this] {
    tavo_timer_add_time(timer_, 5);
    tavo_timer_add_time(timer_, -5);
  });
  EXPECT_EQ(take(), Events{});
  EXPECT_EQ(time(), "200/1000");
}

TEST_F(TavoTimerTest, DemoModeCountsInLargeSteps) {
  configure([](TavoTimerConfig& c) {
    c.mode = TavoTimerModeSimple;
    c.enable_demo_mode = true;
  });
  call([this] { tavo_timer_start(timer_); });
  take();
  std::vector<uint32_t> remains;
  for (uint32_t r = 1140; r >= 60; r -= 60) remains.push_back(r);
  for (uint32_t r : {30, 15, 10, 5, 4, 3, 2, 1, 0}) remains.push_back(r);
  Events expected;
  for (uint32_t r : remains) expected.push_back("Tick " + std::to_string(1200 - r) + "/" + std::to_string(r));
  expected.push_back("Ended");

  kernel_run_for((remains.size() + 1) * 1000);
  EXPECT_EQ(take(), expected);
  EXPECT_EQ(state(), TavoTimerStateIdle);
}

// A phase that waits at its boundary, and a session that is over, count
// only after Start: a Toggle there (Start pressed in the second before the
// next screen) changes nothing, where it used to start the count and so a
// new work phase after the session's last.
TEST_F(TavoTimerTest, ToggleAtABoundaryOrAfterTheSessionChangesNothing) {
  struct Case {
    TavoTimerMode mode;
    TavoTimerState waiting;
    const char* time;
  };
  for (const Case& c : {Case{TavoTimerModeInterval, TavoTimerStateRest, "0/300"},
                        Case{TavoTimerModeSimple, TavoTimerStateIdle, "1200/0"}}) {
    SCOPED_TRACE(tavo_timer_get_mode_name(c.mode));
    configure([&](TavoTimerConfig& config) { config.mode = c.mode; });
    call([this] { tavo_timer_start(timer_); });
    kernel_run_for(1201 * 1000);
    ASSERT_EQ(take().back(), "Ended");
    const size_t from = log().size();
    call([this] { tavo_timer_toggle(timer_); });
    kernel_run_for(5000);
    EXPECT_EQ(take(), Events{});
    EXPECT_EQ(state(), c.waiting);
    EXPECT_EQ(time(), c.time);
    EXPECT_EQ(log().find("Resumed", from), std::string::npos);
    call([this] { tavo_timer_stop(timer_); });
    take();
  }
}

TEST_F(TavoTimerTest, ToggleTwiceKeepsTheTimeAndRestartsTheSecond) {
  call([this] { tavo_timer_start(timer_); });
  kernel_run_for(10'500);
  take();
  call([this] { tavo_timer_toggle(timer_); });
  kernel_run_for(5'000);
  call([this] { tavo_timer_toggle(timer_); });
  uint32_t resumed_at = kernel_tick_count();
  EXPECT_EQ(take(), Events{});
  EXPECT_TRUE(logged("Paused"));
  EXPECT_TRUE(logged("Resumed"));

  kernel_run_for(1000);
  EXPECT_EQ(take_ticks(), (std::vector<uint32_t>{resumed_at + 1000}));
  EXPECT_EQ(take(), (Events{"Tick 11/1189"}));
}

TEST_F(TavoTimerTest, StartWhilePausedResumesTheSamePhase) {
  call([this] { tavo_timer_start(timer_); });
  kernel_run_for(3'000);
  call([this] { tavo_timer_toggle(timer_); });
  take();
  call([this] { tavo_timer_start(timer_); });
  EXPECT_EQ(take(), (Events{"Mode Interval", "State Work", "Tick 3/1197"}));
}

TEST_F(TavoTimerTest, StopIsSilentAndTheNextStartBeginsAFreshSession) {
  call([this] {
    tavo_timer_start(timer_);
    tavo_timer_skip(timer_);
    tavo_timer_skip(timer_);
  });
  kernel_run_for(7'000);
  take();
  EXPECT_EQ(cycles(), "1/3");

  call([this] { tavo_timer_stop(timer_); });
  kernel_run_for(10'000);
  EXPECT_EQ(take(), Events{});
  EXPECT_EQ(state(), TavoTimerStateIdle);
  EXPECT_EQ(time(), "7/1193");  // kept until the next session
  EXPECT_EQ(cycles(), "1/3");
  EXPECT_TRUE(logged("Stopped"));

  call([this] { tavo_timer_start(timer_); });
  EXPECT_EQ(take(), (Events{"Mode Interval", "State Work", "Tick 0/1200"}));
  EXPECT_EQ(cycles(), "0/3");
  kernel_run_for(1000);
  EXPECT_EQ(take(), (Events{"Tick 1/1199"}));
}

TEST_F(TavoTimerTest, WithoutACallbackTheEngineStillRuns) {
  call([this] {
    tavo_timer_set_callback(timer_, nullptr, nullptr);
    tavo_timer_start(timer_);
  });
  kernel_run_for(5'000);
  EXPECT_EQ(take(), Events{});
  EXPECT_EQ(state(), TavoTimerStateWork);
  EXPECT_EQ(time(), "5/1195");
}

TEST_F(TavoTimerTest, EngineThreadAndDefaults) {
  EXPECT_STREQ(kova_thread_get_name(kova_thread_get_id(timer_->thread)), "TavoTimer");
  EXPECT_EQ(timer_->thread->stack_size, 1024u);
  EXPECT_EQ(timer_->thread->priority, KovaThreadPriorityNormal);

  TavoTimerConfig config{};
  call([&] { tavo_timer_get_config(timer_, &config); });
  EXPECT_EQ(config.mode, TavoTimerModeInterval);
  EXPECT_EQ(config.time_mn, 20u);
  EXPECT_EQ(config.work_time_mn, 20u);
  EXPECT_EQ(config.rest_time_mn, 5u);
  EXPECT_EQ(config.cycle_count, 3u);
  EXPECT_TRUE(config.enable_intervals);
  EXPECT_FALSE(config.enable_autostart);
  EXPECT_FALSE(config.enable_demo_mode);
  EXPECT_EQ(state(), TavoTimerStateIdle);
  EXPECT_EQ(cycles(), "0/3");

  const char* const* names = tavo_timer_get_mode_names();
  EXPECT_STREQ(names[0], "Off");
  EXPECT_STREQ(names[1], "Simple");
  EXPECT_STREQ(names[2], "Interval");
  EXPECT_STREQ(tavo_timer_get_state_name(TavoTimerStateRest), "Rest");
}

TEST_F(TavoTimerTest, SetConfigAppliesAtTheNextBoundary) {
  call([this] { tavo_timer_start(timer_); });
  configure([](TavoTimerConfig& c) {
    c.mode = TavoTimerModeSimple;
    c.rest_time_mn = 1;
    c.enable_autostart = true;
  });
  take();
  kernel_run_for(1000);
  EXPECT_EQ(take(), (Events{"Tick 1/1199"}));  // same phase, same mode
  call([this] { tavo_timer_skip(timer_); });
  EXPECT_EQ(take(), (Events{"State Rest", "Tick 0/60"}));
}

using TavoTimerDeathTest = TavoTimerTest;

TEST_F(TavoTimerDeathTest, MisuseStopsTheSystem) {
  // clang-format off
  const std::vector<std::pair<const char*, std::function<void(TavoTimer*)>>> misuse = {
      {"null timer", [](TavoTimer*) { tavo_timer_start(nullptr); }},
      {"null timer to free", [](TavoTimer*) { tavo_timer_free(nullptr); }},
      {"null cycles", [](TavoTimer* t) { tavo_timer_get_cycles(t, nullptr); }},
      {"null config out", [](TavoTimer* t) { tavo_timer_get_config(t, nullptr); }},
      {"null config in", [](TavoTimer* t) { tavo_timer_set_config(t, nullptr); }},
      {"null time", [](TavoTimer* t) { tavo_timer_get_time(t, nullptr); }},
      {"message type 11", [](TavoTimer* t) {
         tavo_timer_send_message(t, static_cast<TavoTimerMessageType>(11), TavoTimerMessageData{});
       }},
      {"mode index 3", [](TavoTimer*) { tavo_timer_get_mode_name(static_cast<TavoTimerMode>(3)); }},
      {"state index 3", [](TavoTimer*) { tavo_timer_get_state_name(static_cast<TavoTimerState>(3)); }},
  };
  // clang-format on
  for (const auto& [name, entry] : misuse) {
    SCOPED_TRACE(name);
    const auto& body = entry;  // a structured binding cannot be captured by clang 14
    EXPECT_EXIT(
        {
          log_to_stderr();
          call([&] { body(timer_); });
        },
        ::testing::ExitedWithCode(86), "kova_assert failed");
  }
}

}  // namespace
