// The stack comes up at every boot of the simulator, in either time mode.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log_line.h"
#include "run_command.h"
#include "sim_child.h"

TEST(NetworkBoot, TheStackStartsWithTheStartHooksInBothTimeModes) {
  std::string dir = ::testing::TempDir() + "tavobar-network-boot-" + std::to_string(getpid());
  const std::string last = log_line('I', "Loader", "All start hooks returned\r\n");
  for (const bool virtual_time : {true, false}) {
    const char* mode = virtual_time ? "virtual time" : "real time";
    std::string log;
    if (virtual_time) {
      CommandResult run = run_command(std::string(TAVOBAR_SIM) + " --data " + dir +
                                          " --virtual-time --run-for 3000 --http-port 0 --console-port 0"
                                          " --iperf-port 0 2>&1 >/dev/null",
                                      false);
      EXPECT_EQ(run.status, 0) << mode << "\n" << run.output;
      log = run.output;
    } else {
      // Until the last start hook, however long a loaded machine takes.
      SimChild child(TAVOBAR_SIM, {"--data", dir, "--no-view"});
      EXPECT_TRUE(child.until(last)) << child.seen().err;
      kill(child.pid(), SIGTERM);
      const SimResult ended = child.finish();
      EXPECT_EQ(ended.status, 128 + SIGTERM) << mode << "\n" << ended.err;
      log = ended.err;
    }
    size_t hooks = log.find(log_line('I', "Loader", "Executing system start hooks\r\n"));
    size_t up = log.find(log_line('I', "Network", "Stack started\r\n"), hooks);
    size_t returned = log.find(last, up);
    EXPECT_NE(hooks, std::string::npos) << mode;
    EXPECT_NE(up, std::string::npos) << mode << "\n" << log;
    EXPECT_NE(returned, std::string::npos) << mode;
    EXPECT_EQ(log.find("[CRASH]"), std::string::npos) << mode;
  }
  std::filesystem::remove_all(dir);
}
