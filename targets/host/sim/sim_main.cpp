// tavobar-sim: runs the firmware on this computer.
//
// The supervisor process starts the firmware in a child process; a reset of
// the chip ends the child with the reset's status, and the supervisor starts
// the firmware again with the same data folder (unless --no-restart).
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "chip/host_chip.h"
#include "kernel/kernel.h"

int t52_main(void);

namespace {

struct Options {
  std::string data = "sim-data";
  bool virtual_time = false;
  long long run_for_ms = -1;
  int log_level = -1;
  bool restart = true;
  size_t heap_size = 0;
};

constexpr const char* kLevels[] = {"default", "none", "error", "warn", "info", "debug", "trace"};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tavobar-sim [options]\n"
               "  --data DIR         data folder (card image, chip state); made on first start\n"
               "  --virtual-time     run in virtual time: no device time passes while code runs\n"
               "  --run-for MS       end the run after MS ms of device time (exit 0)\n"
               "  --log-level LEVEL  none, error, warn, info, debug or trace\n"
               "  --no-restart       end with the reset's status instead of booting again\n"
               "  --heap-size BYTES  size of the heap region (default: the device's 2275472)\n"
               "  --help             this text\n"
               "Exit status: 0 end of run, %d crash, %d+cause reset.\n",
               kHostExitCrash, kHostExitResetBase);
}

bool parse(int argc, char** argv, Options* o) {
  static const option longs[] = {
      {"data", required_argument, nullptr, 'd'},      {"virtual-time", no_argument, nullptr, 'v'},
      {"run-for", required_argument, nullptr, 'r'},   {"log-level", required_argument, nullptr, 'l'},
      {"no-restart", no_argument, nullptr, 'n'},      {"heap-size", required_argument, nullptr, 'H'},
      {"help", no_argument, nullptr, 'h'},            {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
    switch (c) {
      case 'd': o->data = optarg; break;
      case 'v': o->virtual_time = true; break;
      case 'r': {
        char* end = nullptr;
        o->run_for_ms = std::strtoll(optarg, &end, 10);
        if (*end != 0 || o->run_for_ms < 0) {
          std::fprintf(stderr, "tavobar-sim: bad --run-for '%s'\n", optarg);
          return false;
        }
        break;
      }
      case 'l': {
        o->log_level = -1;
        for (int i = 1; i < 7; ++i) {
          if (std::strcmp(optarg, kLevels[i]) == 0) o->log_level = i;
        }
        if (o->log_level < 0) {
          std::fprintf(stderr, "tavobar-sim: unknown log level '%s'\n", optarg);
          return false;
        }
        break;
      }
      case 'n': o->restart = false; break;
      case 'H': {
        char* end = nullptr;
        long long n = std::strtoll(optarg, &end, 10);
        if (*end != 0 || n < 65536) {
          std::fprintf(stderr, "tavobar-sim: bad --heap-size '%s' (at least 65536)\n", optarg);
          return false;
        }
        o->heap_size = static_cast<size_t>(n);
        break;
      }
      case 'h': usage(stdout); std::exit(0);
      default: usage(stderr); return false;
    }
  }
  if (optind != argc) {
    usage(stderr);
    return false;
  }
  return true;
}

bool make_folder(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
      }
    }
    if (i < path.size()) partial.push_back(path[i]);
  }
  return true;
}

// One boot of the firmware, in this (child) process.
[[noreturn]] void run_firmware(const Options& o) {
  KernelConfig config{o.virtual_time, o.virtual_time && o.run_for_ms >= 0};
  kernel_init(&config);
  HostChipConfig chip{o.heap_size, o.log_level};
  host_chip_configure(&chip);
  if (o.run_for_ms >= 0) {
    std::thread([run_for = o.run_for_ms] {
      while (!kernel_scheduler_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kernel_run_for(static_cast<uint64_t>(run_for));
      std::fflush(nullptr);
      _exit(kHostExitNormal);
    }).detach();
  }
  t52_main();
  _exit(kHostExitCrash);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    return 2;
  }
  if (chdir(".") != 0 || !make_folder(o.data)) {
    std::fprintf(stderr, "tavobar-sim: cannot make data folder '%s': %s\n", o.data.c_str(), std::strerror(errno));
    return 2;
  }
  for (;;) {
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("tavobar-sim: fork");
      return 2;
    }
    if (pid == 0) {
      run_firmware(o);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    bool reset = code > kHostExitResetBase && code < kHostExitResetBase + 16;
    if (reset && o.restart) {
      std::fprintf(stderr, "tavobar-sim: reset (cause %d), booting again\n", code - kHostExitResetBase);
      continue;
    }
    return code;
  }
}
