// One boot of the whole firmware in virtual time, in a child process (the
// firmware never returns, so the child ends itself), with the loader's
// tables of the test's own. `body` runs in the child as the kernel's
// controller once the scheduler runs; gtest failures in it make the child's
// exit status 1, which the parent checks. Needs t52_startup, loader,
// host_coprocessor, host_chip and kernel on the test's link line.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "board/coprocessor/host_coprocessor.h"
#include "kernel/kernel_controller.h"
#include "loader/loader.h"
#include "new_folder.h"
#include "run_command.h"
#include "soc/host_chip.h"
#include "start/host_start.h"

int t52_main(void);

// Device time in ms.
inline uint64_t firmware_now_ms() { return kernel_clock_now_ns() / 1'000'000; }

// Runs `condition` (a lambda without captures or with them) until it holds,
// at most `max_ms` of device time.
inline bool firmware_run_until(const std::function<bool()>& condition, uint64_t max_ms) {
  return kernel_run_until([](void* c) { return (*static_cast<const std::function<bool()>*>(c))(); },
                          const_cast<std::function<bool()>*>(&condition), max_ms);
}

// The firmware's log in the child, from its boot on.
inline std::string& firmware_log() {
  static std::string log;
  return log;
}
inline void firmware_capture_log() {
  firmware_log().clear();
  host_chip_set_log_sink(
      [](const void* data, size_t size, void*) { firmware_log().append(static_cast<const char*>(data), size); },
      nullptr);
}

// The log so far holds `text`; runs until it does, at most `max_ms`.
inline bool firmware_logged(const std::string& text, size_t from = 0) {
  return firmware_log().find(text, from) != std::string::npos;
}
inline bool firmware_run_until_logged(const std::string& text, uint64_t max_ms) {
  return firmware_run_until([&] { return firmware_logged(text); }, max_ms);
}

// `before_boot` runs in the child before the chip is configured (board
// options, card faults); `body` once the firmware runs. A run that the
// firmware ends itself (power-off) ends with its own status. With
// `virtual_time` false device time is the host's (real peers, real time).
inline void run_firmware_child(
    const std::string& folder, const LoaderTables* tables, const std::function<void()>& body,
    const std::function<void()>& before_boot = [] {}, int expected_status = 0, bool virtual_time = true) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    KernelConfig config{virtual_time, virtual_time, 0};
    kernel_init(&config);
    before_boot();
    HostChipConfig chip{0, 0, folder.c_str(), HostCardSdhc, 0, nullptr, nullptr};
    chip.log_level = -1;
    host_chip_configure(&chip);
    firmware_capture_log();
    host_coprocessor_attach(nullptr);
    loader_set_tables_for_tests(tables);
    host_start_add_hooks();
    std::thread([] { t52_main(); }).detach();
    while (!kernel_scheduler_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), expected_status);
}
