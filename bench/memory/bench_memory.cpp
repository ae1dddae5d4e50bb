// bench_memory: the firmware process's resident memory over HOURS of
// device time (the first argument, 6 by default; a tenth of an hour in the
// short mode, bench_mode.h) in virtual time, on a new data folder (its
// welcome screen). The firmware's process (the simulator's child) is sampled
// from /proc every 50 ms of wall time, each sample placed at the device
// time of the last log line seen (the log's lines start with it); the
// start's figure is the first sample a device minute into the last boot (a
// new folder's first boots reset the chip).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_mode.h"

namespace fs = std::filesystem;

namespace {

constexpr long long kStartMs = 60'000;
constexpr double kGoal = 1.10;  // the end's RSS over the start's

// The simulator's first child: the firmware's run (0: none yet).
pid_t firmware_pid(pid_t sim) {
  std::ifstream children("/proc/" + std::to_string(sim) + "/task/" + std::to_string(sim) + "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Sample {
  long long device_ms;
  long kib;
};

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : bench_pick(6.0, 0.1);
  if (hours <= 0) {
    std::fprintf(stderr, "usage: bench_memory [HOURS]\n");
    return 2;
  }
  const long long run_ms = static_cast<long long>(hours * 3'600'000);
  char pattern[] = "/tmp/bench_memory.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("bench_memory: mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  int out[2];
  if (pipe(out) != 0) {
    std::perror("bench_memory: pipe");
    return 1;
  }
  const std::string data = (dir / "data").string(), run_for = std::to_string(run_ms);
  pid_t sim = fork();
  if (sim == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    const char* args[] = {TAVOBAR_SIM, "--data",       data.c_str(), "--virtual-time", "--run-for", run_for.c_str(),
                          "--no-view", "--card-size",  "320",        "--http-port",    "0",         "--console-port",
                          "0",         "--iperf-port", "0",          nullptr};
    execv(args[0], const_cast<char* const*>(args));
    std::perror("bench_memory: exec");
    _exit(127);
  }
  close(out[1]);
  std::vector<Sample> samples;
  long long device_ms = 0;
  std::string line;
  pid_t firmware = 0;
  int boots = 0;
  bool open = true;
  while (open) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buffer[65536];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) open = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          if (line.size() < 64) line += buffer[i];
          continue;
        }
        char* end = nullptr;
        const long long ms = std::strtoll(line.c_str(), &end, 10);
        if (end != line.c_str() && *end == ' ' && ms >= device_ms) device_ms = ms;
        line.clear();
      }
    }
    if (firmware == 0 || rss_kib(firmware) < 0) {
      const pid_t now = firmware_pid(sim);
      if (now != 0 && now != firmware) {
        // Another boot: its device time and its memory start afresh.
        firmware = now;
        ++boots;
        samples.clear();
        device_ms = 0;
      }
    }
    const long kib = firmware != 0 ? rss_kib(firmware) : -1;
    if (kib > 0) samples.push_back({device_ms, kib});
  }
  int status = 0;
  waitpid(sim, &status, 0);
  fs::remove_all(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_memory: the simulator failed (status %d)\n", status);
    return 1;
  }
  const Sample* start = nullptr;
  for (const Sample& s : samples) {
    if (s.device_ms >= kStartMs) {
      start = &s;
      break;
    }
  }
  if (start == nullptr) {
    std::fprintf(stderr, "bench_memory: no sample after a device minute\n");
    return 1;
  }
  const Sample& last = samples.back();
  const double ratio = static_cast<double>(last.kib) / static_cast<double>(start->kib);
  std::printf("firmware process RSS in virtual time, %.1f device hours, a new data folder (boot %d):\n", hours, boots);
  std::printf("%-28s %10s %10s\n", "", "device s", "RSS KiB");
  std::printf("%-28s %10.0f %10ld\n", "start", static_cast<double>(start->device_ms) / 1000, start->kib);
  // A few points between, to show a growth's shape.
  for (int part = 1; part < 4; ++part) {
    const long long at = start->device_ms + (last.device_ms - start->device_ms) * part / 4;
    for (const Sample& s : samples) {
      if (s.device_ms >= at) {
        std::printf("%-28s %10.0f %10ld\n", "", static_cast<double>(s.device_ms) / 1000, s.kib);
        break;
      }
    }
  }
  std::printf("%-28s %10.0f %10ld\n", "end", static_cast<double>(last.device_ms) / 1000, last.kib);
  std::printf("end / start %.3f   goal <= %.2f %s\n", ratio, kGoal, ratio <= kGoal ? "met" : "MISSED");
  return 0;
}
