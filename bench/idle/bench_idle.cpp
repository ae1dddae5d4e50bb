// bench_idle: the host CPU the simulator takes in real time, as a share of
// one core, over a span of SECONDS (30 by default): idle on the focus
// timer's start screen without the terminal view and with it (on a
// pseudo-terminal), and during a focus session, each beside its goal. Each
// case boots a copy of one prepared data folder (the welcome passed) and
// counts the CPU of the simulator and its firmware process from /proc once
// the boot and the start screen's transitions are over, with the wake-ups
// (the threads' voluntary context switches) a second and the CPU each
// costs. With --vs OLD_SIM the same cases run on another build of the
// simulator (the tree before a change) in turn with this one, new and old
// alternating ROUNDS times (1 by default; each round the other goes
// first), and the ratio new/old of the medians is printed: the figures of
// one run side by side. Last, what a bare sleep and wake-up of a thread
// costs here: the floor under the wake-ups, which firmware and models
// cannot go below. The short mode's span is one second (bench_mode.h).
//
//   bench_idle [SECONDS] [--vs OLD_SIM] [--rounds ROUNDS]
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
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

// The voluntary context switches of every thread of a process and, one
// level down, of its children: each is a sleep the thread woke from.
long long tree_wakes(pid_t pid) {
  long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream status(tasks + "/" + entry->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        constexpr std::string_view kKey = "voluntary_ctxt_switches:";
        if (line.starts_with(kKey)) total += std::stoll(line.substr(kKey.size()));
      }
    }
    closedir(dir);
  }
  std::ifstream children(tasks + "/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) total += tree_wakes(child);
  return total;
}

std::vector<std::string> sim_args(const std::string& sim, const fs::path& data, const fs::path& input, bool view,
                                  bool virtual_time, const char* run_for) {
  std::vector<std::string> a{
      sim, "--data",       data.string(), "--input",     input.string(), "--http-port", "0", "--console-port",
      "0", "--iperf-port", "0",           "--log-level", "warn"};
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

struct Figures {
  double cpu_percent = -1;  // negative: the simulator ended before it was stopped
  double wakes_per_second = 0;
};

// One case on `sim` over `seconds` after the warm-up.
Figures measure(const std::string& sim, const fs::path& data, const fs::path& input, bool view, double seconds) {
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
    exec(sim_args(sim, data, input, view, false, nullptr));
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
  const long long wakes_before = tree_wakes(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long long after = tree_ticks(pid);
  const long long wakes_after = tree_wakes(pid);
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
  if (ended_early) return Figures{};
  return Figures{100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall,
                 static_cast<double>(wakes_after - wakes_before) / wall};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The CPU one wake-up costs, in microseconds.
double us_per_wake(double cpu_percent, double wakes_per_second) {
  return wakes_per_second > 0 ? cpu_percent / 100 * 1e6 / wakes_per_second : 0;
}

// The CPU a bare sleep and wake-up of a thread costs on this computer, in
// microseconds: the floor under each of the simulator's wake-ups, whatever
// it does when awake.
double bare_wake_us(int wakes) {
  double us = 0;
  std::thread([&] {
    auto cpu_us = [] {
      rusage r{};
      getrusage(RUSAGE_THREAD, &r);
      return 1e6 * static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    const double before = cpu_us();
    for (int i = 0; i < wakes; ++i) {
      at.tv_nsec += 2'000'000;  // apart as the firmware's wake-ups are, about
      if (at.tv_nsec >= 1'000'000'000) {
        at.tv_nsec -= 1'000'000'000;
        ++at.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    us = (cpu_us() - before) / wakes;
  }).join();
  return us;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_idle [SECONDS] [--vs OLD_SIM] [--rounds ROUNDS]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = bench_pick(30.0, 1.0);
  std::string old_sim;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--vs" && i + 1 < argc) {
      old_sim = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) usage();
    } else {
      seconds = std::atof(argv[i]);
      if (seconds <= 0) usage();
    }
  }
  if (!old_sim.empty() && access(old_sim.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_idle: %s is no program\n", old_sim.c_str());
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
    exec(sim_args(TAVOBAR_SIM, dir / "prepared", dir / "welcome.keys", false, true, "8000"));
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
      {"focus session, no view", "session.keys", false, 2.5},
  };
  const bool versus = !old_sim.empty();
  std::printf("host CPU in real time, %% of one core over %.0f s (after %.0f s of boot)", seconds, kWarmUpSeconds);
  if (versus) std::printf(", the median of %d run%s of each tree, new and old in turn", rounds, rounds > 1 ? "s" : "");
  std::printf(";\nwake-ups: the threads' sleeps a second, and the CPU of one\n");
  std::printf("%-30s %8s %6s %8s %8s", "", "CPU", "goal", "wakes/s", "us/wake");
  if (versus) std::printf("   | %8s %8s %8s %6s", "old CPU", "wakes/s", "us/wake", "ratio");
  std::printf("\n");
  int run = 0;
  double first_rate = 0;
  for (const Case& c : cases) {
    std::vector<double> cpu[2], wakes[2];
    for (int r = 0; r < rounds; ++r) {
      for (int turn = 0; turn < (versus ? 2 : 1); ++turn) {
        // New first in one round, old first in the next: neither gains from
        // going first (a cache filled, a core's clock raised).
        const int tree = turn ^ (r % 2);
        const fs::path data = dir / ("run" + std::to_string(run++));
        fs::copy(dir / "prepared", data, fs::copy_options::recursive);
        fs::remove(data / "tavobar-sim.lock");
        const Figures f = measure(tree == 0 ? TAVOBAR_SIM : old_sim, data, dir / c.keys, c.view, seconds);
        fs::remove_all(data);
        if (f.cpu_percent < 0) {
          std::fprintf(stderr, "bench_idle: the %s simulator ended during \"%s\"\n", tree == 0 ? "new" : "old", c.name);
          return 1;
        }
        cpu[tree].push_back(f.cpu_percent);
        wakes[tree].push_back(f.wakes_per_second);
      }
    }
    const double share = median(cpu[0]), rate = median(wakes[0]);
    if (&c == &cases[0]) first_rate = rate;
    std::printf("%-30s %6.2f %% %s%.1f %% %8.0f %8.1f", c.name, share, "< ", c.goal, rate, us_per_wake(share, rate));
    if (versus) {
      const double old_share = median(cpu[1]), old_rate = median(wakes[1]);
      std::printf("   | %6.2f %% %8.0f %8.1f %6.2f", old_share, old_rate, us_per_wake(old_share, old_rate),
                  old_share > 0 ? share / old_share : 0);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  // What holds the first two goals: the wake-ups alone, at this computer's
  // price for one.
  const double floor_us = bare_wake_us(bench_pick(500, 50));
  std::printf("a bare sleep and wake-up of a thread costs %.1f us of CPU here: the %.0f wakes/s of the start\n",
              floor_us, first_rate);
  std::printf("screen take %.2f %% of a core by themselves\n", floor_us * first_rate / 1e4);
  fs::remove_all(dir);
  return 0;
}
