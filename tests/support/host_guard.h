// How long a test waits in host time for a real program (a peer, the
// simulator in real time, an X server) before it calls the wait a hang.
// Tests wait for the event they need, or in device time; this bound is
// only the last guard, generous so that a loaded machine never reaches it
// (CTest's time-out and the hang report stand behind it).
#pragma once

#include <atomic>
#include <chrono>
#include <string>

constexpr int kHostGuardSeconds = 180;
constexpr std::chrono::seconds kHostGuard{kHostGuardSeconds};

// "timeout 180 ": the guard before a peer's command line.
inline std::string host_guard_timeout() { return "timeout " + std::to_string(kHostGuardSeconds) + " "; }

// The guard of a long wait on a program that shows its progress (output
// read, input taken): a hang is the guard's span without any, however long
// the whole wait. A loaded machine stretches a run many times over; it does
// not stop it. Any thread may note progress.
class HostGuardWatch {
 public:
  HostGuardWatch() { moved(); }
  void moved() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  bool expired() const {
    const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration{last_.load()}};
    return std::chrono::steady_clock::now() - last > kHostGuard;
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{};
};
