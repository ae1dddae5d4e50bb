// The Wi-Fi model's pacer, as decisions apart from its threads.
//
// How it works. While host peers are connected, device time is released in
// steps: the pace source holds the clock; each watcher turn puts a step's
// entry in the clock's queue and lets go; the entry, when device time
// reaches it, holds again until the next turn. Each step carries a number:
// pacing that stops forgets its step, so an entry left in the queue from
// before can neither hold the clock (nobody would let go) nor keep a new
// round of pacing from putting in a step of its own (the clock, held short
// of the old step, would never reach it).
#pragma once

#include <cstdint>

struct HostCoprocessorPacer {
  bool pacing = false;    // the pace source holds, or has a step in the queue
  bool step_due = false;  // the step numbered `step` is in the clock's queue
  uint64_t step = 0;
};

struct HostCoprocessorPaceTurn {
  bool hold = false;      // hold the pace source first
  bool schedule = false;  // then put step number `step` in the clock's queue
  bool release = false;   // then let go of the pace source
  uint64_t step = 0;
};

// A watcher turn: `wanted` is whether peers are connected.
inline HostCoprocessorPaceTurn host_coprocessor_pacer_turn(HostCoprocessorPacer& p, bool wanted) {
  HostCoprocessorPaceTurn turn;
  if (!wanted) {
    turn.release = p.pacing;
    p.pacing = false;
    p.step_due = false;
    ++p.step;  // an entry still in the queue is stale now
    return turn;
  }
  if (!p.pacing) {
    p.pacing = true;
    turn.hold = true;
  }
  if (p.step_due) return turn;
  p.step_due = true;
  turn.schedule = true;
  turn.step = ++p.step;
  turn.release = true;
  return turn;
}

// The entry of step `step` ran: true when the pace source must hold now.
inline bool host_coprocessor_pacer_step(HostCoprocessorPacer& p, uint64_t step) {
  if (!p.pacing || step != p.step) return false;
  p.step_due = false;
  return true;
}
