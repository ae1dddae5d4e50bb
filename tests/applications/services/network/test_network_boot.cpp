// The stack comes up at every boot of the simulator, in either time mode.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_line.h"
#include "sim_child.h"

// Boots the simulator as a child process, first in virtual and then in real time, and reads its
// stderr to check that the network stack starts after the system start hooks begin and before they
// return. Both runs use one data directory, removed only at the end.
TEST(NetworkBoot, TheStackStartsWithTheStartHooksInBothTimeModes) {
  std::string dir = ::testing::TempDir() + "tavobar-network-boot-" + std::to_string(getpid());
  const std::string last = log_line('I', "Loader", "All start hooks returned\r\n");
  for (const bool virtual_time : {true, false}) {
    const char* mode = virtual_time ? "virtual time" : "real time";
    SimChild child(TAVOBAR_SIM, virtual_time
                                    ? std::vector<std::string>{"--data", dir, "--virtual-time", "--run-for", "3000"}
                                    : std::vector<std::string>{"--data", dir, "--no-view"});
    // The virtual run ends by itself with status 0. The other has no --run-for, so it is stopped
    // once the last line appears and reports 128 + 15 = 143.
    const SimResult run = virtual_time ? child.finish() : child.finish_after(last);
    EXPECT_EQ(run.status, virtual_time ? 0 : 128 + SIGTERM) << mode << "\n" << run.err;
    const std::string& log = run.err;
    size_t hooks = log.find(log_line('I', "Loader", "Executing system start hooks\r\n"));
    // Searching from the previous hit proves the order.
    size_t up = log.find(log_line('I', "Network", "Stack started\r\n"), hooks);
    size_t returned = log.find(last, up);
    EXPECT_NE(hooks, std::string::npos) << mode;
    EXPECT_NE(up, std::string::npos) << mode << "\n" << log;
    EXPECT_NE(returned, std::string::npos) << mode;
    EXPECT_EQ(log.find("[CRASH]"), std::string::npos) << mode;
  }
  std::filesystem::remove_all(dir);
}
