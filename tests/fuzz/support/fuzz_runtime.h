// The firmware's runtime for fuzz targets: booted once per process in
// controlled virtual time, as the test fixtures boot it, with the log kept
// in memory. Each input then runs in a thread of its own under a budget of
// device time; an input that does not finish in it is a hang.
//
// Every stop of the firmware counts as a crash for libFuzzer: the crash
// routine (failed checks and asserts included) prints the log kept for the
// current input and aborts, so libFuzzer writes the reproducer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct FuzzRuntimeConfig {
  bool hal;                // the hardware modules, as the firmware starts them
  bool card;               // a memory card in the slot
  const char* data_dir;    // the chip's state files; null: all in memory
  void (*services)();      // starts the services, inside "Init"; may be null
  void (*before_start)();  // in the reset context, before the scheduler runs
};

void fuzz_runtime_boot(const FuzzRuntimeConfig& config);

// Runs `body` in a new thread (priority Normal) of application `appid` and
// waits until it has ended; aborts as a hang when that takes more than
// `budget_ms` of device time. The log kept for the input is dropped first.
void fuzz_runtime_run(const std::function<void()>& body, uint32_t budget_ms, size_t stack = 8192,
                      const char* appid = "fuzz");

// Waits in virtual time for `condition` (from the controller); aborts as a
// hang when it does not hold within `budget_ms`.
void fuzz_runtime_wait(bool (*condition)(void*), void* context, uint32_t budget_ms, const char* what);

// Ends the process as a finding: `what`, the log of the input, abort.
[[noreturn]] void fuzz_fail(const std::string& what);

// The firmware heap's free bytes; a target compares them around an input
// to find memory an input leaves behind.
size_t fuzz_runtime_free_heap();
