// The device's console in a whole-firmware test (firmware_child.h): lines
// typed into the simulated board's console connection and what it printed,
// waited for in device time. Needs host_console on the test's link line and
// tests/lib/cli/shell on its include path.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "console/host_console.h"
#include "firmware_child.h"
#include "pipe_terminal.h"

inline std::string firmware_console_escaped(const std::string& text) { return PipeTerminal::escaped(text); }

// Everything the console printed since the last take.
inline std::string& firmware_console_output() {
  static std::string out;
  return out;
}

inline bool firmware_console_has(const std::string& text) {
  firmware_console_output() += host_console_take_output();
  return firmware_console_output().find(text) != std::string::npos;
}

// Types `keys` and returns what came until `until` (taken with it).
inline std::string firmware_console_type_until(const std::string& keys, const std::string& until,
                                               uint64_t max_ms = 20'000) {
  host_console_feed(keys.data(), keys.size());
  std::string& out = firmware_console_output();
  EXPECT_TRUE(firmware_run_until([&] { return firmware_console_has(until); }, max_ms))
      << "no \"" << firmware_console_escaped(until) << "\" after \"" << firmware_console_escaped(keys.substr(0, 80))
      << "\" in \"" << firmware_console_escaped(out) << "\"";
  const size_t end = out.find(until);
  const std::string taken = end == std::string::npos ? out : out.substr(0, end + until.size());
  out.erase(0, taken.size());
  return taken;
}
