// The Wi-Fi pacer's decisions: every hold it takes is let go at a later
// turn, whatever order turns and step entries come in.
#include <gtest/gtest.h>

#include "net/host_net_pacer.h"

namespace {

// The pace source's hold as the clock sees it, and the step in the queue.
struct Clock {
  HostNetPacer pacer;
  bool held = false;
  uint64_t queued = 0;     // 0: none
  uint64_t length_ns = 0;  // of the queued step
  uint64_t host_ns = 5'000'000'000;

  // A turn `after_ns` of host time after the last.
  void turn(bool wanted, uint64_t after_ns = 1'000'000) {
    host_ns += after_ns;
    const HostNetPaceTurn t = host_net_pacer_turn(pacer, wanted, host_ns);
    if (t.hold) held = true;
    if (t.schedule) {
      queued = t.step;
      length_ns = t.length_ns;
    }
    if (t.release) held = false;
  }
  // Device time reaches the queued step; false when a hold stops it short.
  bool reach_step() {
    if (held || queued == 0) return false;
    const uint64_t step = queued;
    queued = 0;
    if (host_net_pacer_step(pacer, step)) held = true;
    return true;
  }
};

}  // namespace

TEST(CoprocessorPacer, StepsReleaseTimeOneAtATimeWhilePeersAreConnected) {
  Clock c;
  c.turn(true);
  EXPECT_FALSE(c.held);
  ASSERT_NE(c.queued, 0u);
  EXPECT_TRUE(c.reach_step());
  EXPECT_TRUE(c.held);  // until the next turn
  c.turn(true);
  EXPECT_FALSE(c.held);
  EXPECT_NE(c.queued, 0u);
  c.turn(true);  // a step is still due: nothing changes
  EXPECT_FALSE(c.held);
  c.turn(false);
  EXPECT_FALSE(c.held);
}

// Peers gone and back within one device instant: the step of the first
// round is still in the queue, and the clock would stand short of it for
// ever if the new round waited for it.
TEST(CoprocessorPacer, PacingThatStopsAndStartsBeforeItsStepPutsInAFreshOne) {
  Clock c;
  c.turn(true);
  const uint64_t old_step = c.queued;
  c.turn(false);
  c.turn(true);
  EXPECT_FALSE(c.held);
  EXPECT_NE(c.queued, old_step);
  EXPECT_TRUE(c.reach_step());
}

// A step entry that runs after pacing ended (or from a round before) does
// not hold: no later turn would let go.
TEST(CoprocessorPacer, StaleStepNeverHolds) {
  HostNetPacer p;
  const HostNetPaceTurn first = host_net_pacer_turn(p, true, 1'000'000);
  host_net_pacer_turn(p, false, 2'000'000);
  EXPECT_FALSE(host_net_pacer_step(p, first.step));
  host_net_pacer_turn(p, true, 3'000'000);
  EXPECT_FALSE(host_net_pacer_step(p, first.step));
}

// Device time keeps up with the host's when the watcher's turns come late
// (a busy machine), and never runs ahead of it when they come early (a
// socket ready): each step is the host time since the step before, within
// its bounds.
TEST(CoprocessorPacer, AStepIsTheHostTimeSinceTheLastWithinItsBounds) {
  constexpr uint64_t kMs = 1'000'000;
  Clock c;
  c.turn(true, 700 * kMs);  // pacing starts: one short step, whatever came before
  EXPECT_EQ(c.length_ns, kHostNetPaceMinNs);
  // clang-format off
  const struct { uint64_t after_ns, length_ns; } turns[] = {  // length 0: no step yet
      {1 * kMs, 1 * kMs},
      {7 * kMs, 7 * kMs},  // a late turn: a longer step
      {200'000, 0},        // too early: the step waits
      {300'000, 0},
      {600'000, 1'100'000},
      {400 * kMs, kHostNetPaceMaxNs},
  };
  // clang-format on
  for (const auto& t : turns) {
    if (c.queued != 0) {
      ASSERT_TRUE(c.reach_step());
    }
    c.length_ns = 0;
    c.turn(true, t.after_ns);
    EXPECT_EQ(c.length_ns, t.length_ns) << t.after_ns;
    EXPECT_EQ(c.held, t.length_ns == 0) << t.after_ns;  // held at the step's end until the next
  }
}
