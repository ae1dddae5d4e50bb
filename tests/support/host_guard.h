// How long a test waits in host time for a real program (a peer, the
// simulator in real time, an X server) before it calls the wait a hang.
// Tests wait for the event they need, or in device time; this bound is
// only the last guard, generous so that a loaded machine never reaches it
// (CTest's time-out and the hang report stand behind it).
#pragma once

#include <chrono>
#include <string>

constexpr int kHostGuardSeconds = 180;
constexpr std::chrono::seconds kHostGuard{kHostGuardSeconds};

// "timeout 180 ": the guard before a peer's command line.
inline std::string host_guard_timeout() { return "timeout " + std::to_string(kHostGuardSeconds) + " "; }
