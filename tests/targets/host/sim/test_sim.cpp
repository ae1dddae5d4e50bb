// The simulator as a user runs it: a child process, its log on stderr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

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

// The simulator in real time with its console on a pipe pair and its keys
// from a named pipe, driven the way a user at the terminal would.
class LiveSim {
 public:
  explicit LiveSim(const std::string& name) {
    const std::string dir = ::testing::TempDir() + "sim-" + name;
    keys_ = dir + "-keys";
    unlink(keys_.c_str());
    EXPECT_EQ(mkfifo(keys_.c_str(), 0600), 0);
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      int err = open((dir + "-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, STDERR_FILENO);
      execl(TAVOBAR_SIM, TAVOBAR_SIM, "--data", dir.c_str(), "--console", "stdio", "--input", keys_.c_str(),
            "--run-for", "60000", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    keys_fd_ = open(keys_.c_str(), O_WRONLY);  // waits for the simulator to open it
  }
  ~LiveSim() {
    close(to_);
    close(keys_fd_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(from_);
    unlink(keys_.c_str());
  }
  void type(const std::string& bytes) { EXPECT_EQ(write(to_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void key(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(keys_fd_, text.data(), text.size()), ssize_t(text.size()));
  }
  // The console's output up to and including `expected` (20 s at most).
  std::string read_until(const std::string& expected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t at = seen_.find(expected);
      if (at != std::string::npos) {
        std::string out = seen_.substr(0, at + expected.size());
        seen_.erase(0, at + expected.size());
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      char buffer[4096];
      ssize_t n = 0;
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          (n = read(from_, buffer, sizeof buffer)) <= 0) {
        ADD_FAILURE() << "no \"" << expected << "\" in:\n" << seen_;
        return seen_;
      }
      seen_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, keys_fd_ = -1;
  std::string keys_, seen_;
};

}  // namespace

TEST(Simulator, BootsInBothTimeModes) {
  for (const char* mode : {"--virtual-time --run-for 500", "--run-for 300"}) {
    SimRun run = sim(mode);
    EXPECT_EQ(run.status, 0) << mode;
    size_t at = find(run.err, "[I][Tessand] \033[0m\r\n\tFirmware version:\tunknown\r\n\tBuild date:\t\t");
    at = find(run.err, "[I][Tessand] \033[0mBoot mode 0\r\n", at);
    at = find(run.err, "[I][SvcStartup] \033[0mStarting 5 services\r\n", at);
    size_t started = find(run.err, "[I][Tessand] \033[0mStartup complete\r\n", at);
    find(run.err, "[I][Tessand] \033[0mHeap in use: ", started);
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

// The link is up with its channels open: key reports of the co-processor
// reach the input service, and the co-processor's console answers.
TEST(Simulator, KeysReachTheInputServiceAndTheCoprocessorConsoleAnswers) {
  LiveSim sim("live");
  sim.read_until("\r\n>: ");
  sim.type("input dump\r");
  sim.read_until("Press CTRL+C to stop\r\n");
  sim.key("ok click");
  EXPECT_EQ(sim.read_until("key: InputKeyOk type: InputTypeRelease\r\n"),
            "key: InputKeyOk type: InputTypePress\r\nkey: InputKeyOk type: InputTypeShort\r\n"
            "key: InputKeyOk type: InputTypeRelease\r\n");
  sim.key("switch 3");
  find(sim.read_until("key: InputKeyApps type: InputTypeRelease\r\n"), "key: InputKeyApps type: InputTypePress\r\n");
  sim.type("\x03");
  sim.read_until("\r\n>: ");
  sim.type("sl_cli\r");
  sim.read_until("917>: ");
  sim.type("version\r");
  find(sim.read_until("917>: "), "version\r\n2.10.0-sim\r\n");
  sim.type("exit\r");
  sim.read_until("\r\n>: ");
  sim.type("echo back\r");
  find(sim.read_until("\r\n>: "), "back\r\n");
}
