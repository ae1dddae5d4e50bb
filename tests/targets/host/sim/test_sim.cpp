// The simulator as a user runs it: a child process, its log on stderr.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

struct SimRun {
  int status;
  std::string err;
};

SimRun sim(const std::string& args) {
  std::string dir = ::testing::TempDir() + "sim-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string command = std::string(TAVOBAR_SIM) + " --data " + dir + " " + args + " 2>&1 >/dev/null";
  FILE* p = popen(command.c_str(), "r");
  SimRun run{-1, {}};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) run.err.append(buffer, n);
  int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

size_t find(const std::string& text, const std::string& what, size_t from = 0) {
  size_t at = text.find(what, from);
  EXPECT_NE(at, std::string::npos) << "missing \"" << what << "\" in:\n" << text;
  return at == std::string::npos ? from : at;
}

}  // namespace

TEST(Simulator, BootsInBothTimeModes) {
  for (const char* mode : {"--virtual-time --run-for 500", "--run-for 300"}) {
    SimRun run = sim(mode);
    EXPECT_EQ(run.status, 0) << mode;
    size_t at = find(run.err, "[I][Tessand] \033[0m\r\n\tFirmware version:\tunknown\r\n\tBuild date:\t\t");
    at = find(run.err, "[I][Tessand] \033[0mBoot mode 0\r\n", at);
    at = find(run.err, "[I][SvcStartup] \033[0mStarting 5 services\r\n", at);
    find(run.err, "[I][Tessand] \033[0mStartup complete\r\n", at);
    at = find(run.err, "[I][Loader] \033[0mExecuting system start hooks\r\n", at);
    find(run.err, "[I][Loader] \033[0mAll start hooks returned\r\n", at);
  }
}

TEST(Simulator, VirtualTimeRunsAreTheSame) {
  sim("--virtual-time --run-for 10");  // a new chip and card are set up once
  EXPECT_EQ(sim("--virtual-time --run-for 2000").err, sim("--virtual-time --run-for 2000").err);
}

TEST(Simulator, LogLevelFiltersTheBootLines) {
  SimRun run = sim("--virtual-time --run-for 10 --log-level warn");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find("Startup complete"), std::string::npos) << run.err;
}

TEST(Simulator, BadOptionsAreRefused) {
  EXPECT_EQ(sim("--log-level loud").status, 2);
  EXPECT_EQ(sim("--run-for soon").status, 2);
  SimRun help = sim("--help 2>&1");
  EXPECT_EQ(help.status, 0);
}

TEST(Simulator, NewCardIsPartitionedAndFormattedOnlyOnce) {
  std::filesystem::remove_all(::testing::TempDir() + "sim-NewCardIsPartitionedAndFormattedOnlyOnce");
  SimRun first = sim("--virtual-time --run-for 100");
  EXPECT_EQ(first.status, 0);
  find(first.err, "tavobar-sim: new card partitioned and formatted: OK");
  SimRun second = sim("--virtual-time --run-for 100");
  EXPECT_EQ(second.err.find("new card"), std::string::npos);
  EXPECT_EQ(second.err.find("mount failed"), std::string::npos) << second.err;
}

TEST(Simulator, InputFileReportsUnknownLinesAndGoesOn) {
  const std::string input = ::testing::TempDir() + "sim-input-keys.txt";
  {
    FILE* f = std::fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("ok click\nswitch 2\nwiggle left\nup click\n", f);
    std::fclose(f);
  }
  SimRun run = sim("--virtual-time --run-for 300 --input " + input + " </dev/null");
  EXPECT_EQ(run.status, 0) << run.err;
  find(run.err, "tavobar-sim: unknown input line 'wiggle left' ignored\n");
  EXPECT_EQ(run.err.find("unknown input line 'ok click'"), std::string::npos);
  EXPECT_EQ(sim("--input " + ::testing::TempDir() + "no-such-keys --run-for 10").status, 2);
  FILE* p = popen((std::string(TAVOBAR_SIM) + " --help").c_str(), "r");
  std::string help;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) help.append(buffer, n);
  pclose(p);
  find(help, "--input FILE");
  find(help, "Up/Down arrow encoder +1/-1");
}
