// The access point's pacer, as decisions apart from its threads.
//
// How it works. While host peers are connected, device time is released in
// steps: the pace source holds the clock; each watcher turn puts a step's
// entry in the clock's queue and lets go; the entry, when device time
// reaches it, holds again until the next turn. Each step carries a number:
// pacing that stops forgets its step, so an entry left in the queue from
// before can neither hold the clock (nobody would let go) nor keep a new
// round of pacing from putting in a step of its own (the clock, held short
// of the old step, would never reach it).
//
// A step is as long as the host time since the step before was put in: on a
// busy machine the watcher's turns come late, and steps of a fixed length
// would let device time fall many times behind the host's, so that the
// peers wait minutes for a bound of seconds. Device time still never runs
// ahead of the host's (by more than the first step); a step is capped so
// that data the watcher sees after a long stall goes in soon after it
// came, not a long step later.
#pragma once

#include <algorithm>
#include <cstdint>

constexpr uint64_t kHostNetPaceMinNs = 1'000'000;
constexpr uint64_t kHostNetPaceMaxNs = 50'000'000;

struct HostNetPacer {
  bool pacing = false;    // the pace source holds, or has a step in the queue
  bool step_due = false;  // the step numbered `step` is in the clock's queue
  uint64_t step = 0;
  uint64_t given_at_ns = 0;  // host time the last step was put in
};

struct HostNetPaceTurn {
  bool hold = false;      // hold the pace source first
  bool schedule = false;  // then put step number `step`, `length_ns` long, in the clock's queue
  bool release = false;   // then let go of the pace source
  uint64_t step = 0;
  uint64_t length_ns = 0;
};

// A watcher turn at host time `host_ns`: `wanted` is whether peers are
// connected.
inline HostNetPaceTurn host_net_pacer_turn(HostNetPacer& p, bool wanted, uint64_t host_ns) {
  HostNetPaceTurn turn;
  if (!wanted) {
    turn.release = p.pacing;
    p.pacing = false;
    p.step_due = false;
    ++p.step;  // an entry still in the queue is stale now
    return turn;
  }
  const bool first = !p.pacing;
  if (first) {
    p.pacing = true;
    turn.hold = true;
  }
  if (p.step_due) return turn;
  // The first step is short; a later one waits for its minimum, so that
  // quick turns (a socket ready) add no time the host has not seen.
  const uint64_t since = first ? kHostNetPaceMinNs : host_ns > p.given_at_ns ? host_ns - p.given_at_ns : 0;
  if (since < kHostNetPaceMinNs) return turn;
  p.step_due = true;
  turn.schedule = true;
  turn.step = ++p.step;
  turn.length_ns = std::min(since, kHostNetPaceMaxNs);
  p.given_at_ns = host_ns;
  turn.release = true;
  return turn;
}

// The entry of step `step` ran: true when the pace source must hold now.
inline bool host_net_pacer_step(HostNetPacer& p, uint64_t step) {
  if (!p.pacing || step != p.step) return false;
  p.step_due = false;
  return true;
}
