// One boot of the whole firmware in virtual time, in a child process (the
// firmware never returns, so the child ends itself), with the loader's
// tables of the test's own. `body` runs in the child as the kernel's
// controller once the scheduler runs; gtest failures in it make the child's
// exit status 1, which the parent checks. Needs t52_startup, loader,
// host_coprocessor, host_chip and kernel on the test's link line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "chip/host_chip.h"
#include "coprocessor/host_coprocessor.h"
#include "kernel/kernel.h"
#include "loader/loader.h"
#include "run_command.h"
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

// A whole file as text; empty when it cannot be read (the log a run left).
inline std::string firmware_read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A new data folder as the simulator `sim` makes it (first boot of the chip
// and a new card of 320 MiB). In virtual time every new folder is the same
// but for its keys, and making one (the card's format, its assets, the keys)
// costs more than many a test: the first test after each build of `sim`
// makes one beside it, under a lock, and every test copies that (the card
// image sparse, as the simulator leaves it).
inline void make_firmware_folder(const std::string& sim, const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string made_by =
      std::to_string(fs::last_write_time(sim).time_since_epoch().count()) + " " + std::to_string(fs::file_size(sim));
  const std::string model = sim + ".new-folder";
  const int lock = open((model + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0) << model;
  // Held until the copy is whole: a test after a new build makes it again.
  std::unique_ptr<const int, void (*)(const int*)> unlock(&lock, [](const int* fd) { close(*fd); });
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  if (firmware_read_file(model + "/made-by") != made_by) {
    fs::remove_all(model);
    CommandResult made = run_command(
        sim + " --data " + model + " --virtual-time --run-for 10 --no-view --card-size 320 </dev/null 2>&1", false);
    if (made.status != 0) fs::remove_all(model);
    ASSERT_EQ(made.status, 0) << made.output;
    std::ofstream(model + "/made-by") << made_by;
  }
  fs::create_directories(folder);
  CommandResult copied =
      run_command("cp -a --sparse=always '" + model + "/.' '" + folder + "/' && rm '" + folder + "/made-by'");
  ASSERT_EQ(copied.status, 0) << copied.output;
}

// `before_boot` runs in the child before the chip is configured (board
// options, card faults); `body` once the firmware runs. A run that the
// firmware ends itself (power-off) ends with its own status.
inline void run_firmware_child(
    const std::string& folder, const LoaderTables* tables, const std::function<void()>& body,
    const std::function<void()>& before_boot = [] {}, int expected_status = 0) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    KernelConfig config{true, true, 0};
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
