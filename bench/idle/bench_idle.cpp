// bench_idle: the host CPU the simulator takes in real time, as a share of
// one core, over a span of SECONDS (the first argument, 30 by default):
// idle on the focus timer's start screen without the terminal view and
// with it (on a pseudo-terminal), and during a focus session. Each case
// boots a copy of one prepared data folder (the welcome passed) and counts
// the CPU of the simulator and its firmware process from /proc once the
// boot and the start screen's transitions are over. The short mode's span
// is one second (bench_mode.h).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_mode.h"

namespace fs = std::filesystem;

namespace {

constexpr double kWarmUpSeconds = 8;  // boot, desktop, the start screen's transition

// utime + stime of a process and, one level down, its children (the
// simulator forks the firmware's run), in clock ticks.
long long tree_ticks(pid_t pid) {
  long long total = 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) {
        stime = std::stoll(field);
        break;
      }
    }
    total += utime + stime;
  }
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) total += tree_ticks(child);
  return total;
}

std::vector<std::string> sim_args(const fs::path& data, const fs::path& input, bool view, bool virtual_time,
                                  const char* run_for) {
  std::vector<std::string> a{TAVOBAR_SIM,      "--data", data.string(),  "--input", input.string(), "--http-port", "0",
                             "--console-port", "0",      "--iperf-port", "0",       "--log-level",  "warn"};
  if (!view) a.push_back("--no-view");
  if (virtual_time) a.push_back("--virtual-time");
  if (run_for != nullptr) {
    a.push_back("--run-for");
    a.push_back(run_for);
  }
  return a;
}

[[noreturn]] void exec(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  std::perror("bench_idle: exec");
  _exit(127);
}

void quiet() {
  int null = open("/dev/null", O_RDWR);
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The share of a core over `seconds` after the warm-up; negative when the
// simulator ended before it was stopped.
double measure(const fs::path& data, const fs::path& input, bool view, double seconds) {
  int master = -1;
  pid_t pid;
  if (view) {
    winsize size{60, 200, 0, 0};
    pid = forkpty(&master, nullptr, nullptr, &size);
  } else {
    pid = fork();
  }
  if (pid < 0) {
    std::perror("bench_idle: fork");
    std::exit(1);
  }
  if (pid == 0) {
    if (!view) quiet();
    exec(sim_args(data, input, view, false, nullptr));
  }
  bool draining = true;
  std::thread drain;
  if (view) {
    // What the view draws is read and dropped, as a terminal would take it.
    drain = std::thread([master, &draining] {
      char buffer[65536];
      while (draining && read(master, buffer, sizeof buffer) > 0) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  const long long before = tree_ticks(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long long after = tree_ticks(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  const bool ended_early = waitpid(pid, &status, WNOHANG) == pid;
  if (!ended_early) {
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
  }
  draining = false;
  if (view) {
    close(master);
    drain.join();
  }
  if (ended_early) return -1;
  return 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : bench_pick(30.0, 1.0);
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_idle [SECONDS]\n");
    return 2;
  }
  char pattern[] = "/tmp/bench_idle.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("bench_idle: mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  // A new card, and Start on the welcome: later boots go to the start screen.
  write_file(dir / "welcome.keys", "@4000 start click\n");
  write_file(dir / "none.keys", "");
  write_file(dir / "session.keys", "@4000 ok click\n");
  pid_t setup = fork();
  if (setup == 0) {
    quiet();
    exec(sim_args(dir / "prepared", dir / "welcome.keys", false, true, "8000"));
  }
  int status = 0;
  waitpid(setup, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(dir / "prepared" / "card.img")) {
    std::fprintf(stderr, "bench_idle: preparing the data folder failed (status %d)\n", status);
    return 1;
  }
  struct Case {
    const char* name;
    const char* keys;
    bool view;
    double goal;
  };
  const Case cases[] = {
      {"start screen, no view", "none.keys", false, 1.0},
      {"start screen, terminal view", "none.keys", true, 1.0},
      {"focus session, no view", "session.keys", false, 3.0},
  };
  std::printf("host CPU in real time, %% of one core over %.0f s (after %.0f s of boot):\n", seconds, kWarmUpSeconds);
  int run = 0;
  for (const Case& c : cases) {
    const fs::path data = dir / ("run" + std::to_string(run++));
    fs::copy(dir / "prepared", data, fs::copy_options::recursive);
    fs::remove(data / "tavobar-sim.lock");
    const double share = measure(data, dir / c.keys, c.view, seconds);
    if (share < 0) {
      std::fprintf(stderr, "bench_idle: the simulator ended during \"%s\"\n", c.name);
      return 1;
    }
    std::printf("%-32s %7.2f %%   goal < %.0f %%\n", c.name, share, c.goal);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
