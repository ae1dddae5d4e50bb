// The stack comes up at every boot of the simulator, in either time mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "log_line.h"
#include "run_command.h"

TEST(NetworkBoot, TheStackStartsWithTheStartHooksInBothTimeModes) {
  std::string dir = ::testing::TempDir() + "tavobar-network-boot-" + std::to_string(getpid());
  for (const char* mode : {"--virtual-time --run-for 3000", "--run-for 1000"}) {
    CommandResult run = run_command(std::string(TAVOBAR_SIM) + " --data " + dir + " " + mode +
                                        " --http-port 0 --console-port 0 --iperf-port 0 2>&1 >/dev/null",
                                    false);
    EXPECT_EQ(run.status, 0) << mode << "\n" << run.output;
    size_t hooks = run.output.find(log_line('I', "Loader", "Executing system start hooks\r\n"));
    size_t up = run.output.find(log_line('I', "Network", "Stack started\r\n"), hooks);
    size_t returned = run.output.find(log_line('I', "Loader", "All start hooks returned\r\n"), up);
    EXPECT_NE(hooks, std::string::npos) << mode;
    EXPECT_NE(up, std::string::npos) << mode << "\n" << run.output;
    EXPECT_NE(returned, std::string::npos) << mode;
    EXPECT_EQ(run.output.find("[CRASH]"), std::string::npos) << mode;
  }
  std::filesystem::remove_all(dir);
}
