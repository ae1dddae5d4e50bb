// The Wi-Fi pacer's decisions: every hold it takes is let go at a later
// turn, whatever order turns and step entries come in.
#include <gtest/gtest.h>

#include "coprocessor/host_coprocessor_pacer.h"

namespace {

// The pace source's hold as the clock sees it, and the step in the queue.
struct Clock {
  HostCoprocessorPacer pacer;
  bool held = false;
  uint64_t queued = 0;  // 0: none

  void turn(bool wanted) {
    const HostCoprocessorPaceTurn t = host_coprocessor_pacer_turn(pacer, wanted);
    if (t.hold) held = true;
    if (t.schedule) queued = t.step;
    if (t.release) held = false;
  }
  // Device time reaches the queued step; false when a hold stops it short.
  bool reach_step() {
    if (held || queued == 0) return false;
    const uint64_t step = queued;
    queued = 0;
    if (host_coprocessor_pacer_step(pacer, step)) held = true;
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
  HostCoprocessorPacer p;
  const HostCoprocessorPaceTurn first = host_coprocessor_pacer_turn(p, true);
  host_coprocessor_pacer_turn(p, false);
  EXPECT_FALSE(host_coprocessor_pacer_step(p, first.step));
  host_coprocessor_pacer_turn(p, true);
  EXPECT_FALSE(host_coprocessor_pacer_step(p, first.step));
}
