// tavobar-sim: runs the firmware on this computer.
//
// The supervisor process starts the firmware in a child process; a reset of
// the chip ends the child with the reset's status, and the supervisor starts
// the firmware again with the same data folder (unless --no-restart).
//
// Each boot gets a fresh radio co-processor on the link. Its keys, switch
// and encoder come from the terminal (unless the console has standard
// input) and from the lines of an --input file or named pipe.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "chip/host_chip.h"
#include "console/cli_stdio.h"
#include "console/host_console.h"
#include "coprocessor/host_coprocessor.h"
#include "coprocessor/host_coprocessor_keys.h"
#include "kernel/kernel.h"
#include "sim_card_setup.h"

int t52_main(void);

namespace {

struct Options {
  std::string data = "sim-data";
  bool virtual_time = false;
  long long run_for_ms = -1;
  int log_level = -1;
  bool restart = true;
  size_t heap_size = 0;
  HostCardKind card = HostCardSdhc;
  uint32_t card_size_mib = 0;
  bool console_stdio = false;
  std::string input;  // --input: a file or named pipe of key lines
};

volatile sig_atomic_t g_child = 0;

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
               "  --card KIND        the memory card: sdhc (default), sdsc, emmc or none\n"
               "  --card-size MIB    size of a card.img made now (default 1024; sdsc at most 2048)\n"
               "  --console stdio    a console shell on standard input and output\n"
               "  --input FILE       key reports, one a line, from FILE (a named pipe stays open):\n"
               "                     ok|back|start press|release|click, up click, down click,\n"
               "                     switch 0..4\n"
               "  --help             this text\n"
               "Keys on the terminal (without --console stdio): Enter or o Ok click,\n"
               "Backspace or b Back click, s Start click, Up/Down arrow encoder +1/-1,\n"
               "0..4 switch position (Tavo, Status, Off, Apps, Settings). A click is a\n"
               "press and its release 100 ms later.\n"
               "Exit status: 0 end of run, %d crash, %d+cause reset.\n",
               kHostExitCrash, kHostExitResetBase);
}

bool parse(int argc, char** argv, Options* o) {
  static const option longs[] = {
      {"data", required_argument, nullptr, 'd'},      {"virtual-time", no_argument, nullptr, 'v'},
      {"run-for", required_argument, nullptr, 'r'},   {"log-level", required_argument, nullptr, 'l'},
      {"no-restart", no_argument, nullptr, 'n'},      {"heap-size", required_argument, nullptr, 'H'},
      {"card", required_argument, nullptr, 'c'},      {"card-size", required_argument, nullptr, 's'},
      {"console", required_argument, nullptr, 'C'},   {"help", no_argument, nullptr, 'h'},
      {"input", required_argument, nullptr, 'i'},     {nullptr, 0, nullptr, 0},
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
      case 'c': {
        static constexpr const char* kCards[] = {"sdhc", "sdsc", "emmc", "none"};
        int kind = -1;
        for (int i = 0; i < 4; ++i) {
          if (std::strcmp(optarg, kCards[i]) == 0) kind = i;
        }
        if (kind < 0) {
          std::fprintf(stderr, "tavobar-sim: unknown card '%s'\n", optarg);
          return false;
        }
        o->card = static_cast<HostCardKind>(kind);
        break;
      }
      case 's': {
        char* end = nullptr;
        long long n = std::strtoll(optarg, &end, 10);
        if (*end != 0 || n < 1 || n > 2 * 1024 * 1024) {
          std::fprintf(stderr, "tavobar-sim: bad --card-size '%s' (1 to 2097152 MiB)\n", optarg);
          return false;
        }
        o->card_size_mib = static_cast<uint32_t>(n);
        break;
      }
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
      case 'C':
        if (std::strcmp(optarg, "stdio") != 0) {
          std::fprintf(stderr, "tavobar-sim: unknown console '%s'\n", optarg);
          return false;
        }
        o->console_stdio = true;
        break;
      case 'i': o->input = optarg; break;
      case 'h': usage(stdout); std::exit(0);
      default: usage(stderr); return false;
    }
  }
  if (o->card == HostCardSdsc && o->card_size_mib > 2048) {
    std::fprintf(stderr, "tavobar-sim: a standard-capacity card holds at most 2048 MiB\n");
    return false;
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
[[noreturn]] void run_firmware(const Options& o, bool card_setup) {
  // The card's setup always runs in controlled virtual time: it ends when done.
  KernelConfig config{o.virtual_time || card_setup, (o.virtual_time && o.run_for_ms >= 0) || card_setup};
  kernel_init(&config);
  HostChipConfig chip{o.heap_size, o.log_level, o.data.c_str(), o.card, o.card_size_mib};
  host_chip_configure(&chip);
  if (card_setup) {
    sim_card_setup_start();
  } else if (o.run_for_ms >= 0) {
    std::thread([run_for = o.run_for_ms] {
      kernel_run_to(static_cast<uint64_t>(run_for));  // from device time 0
      std::fflush(nullptr);
      _exit(kHostExitNormal);
    }).detach();
  }
  // The board is whole in every boot, the card's setup included.
  host_coprocessor_attach(nullptr);
  if (!card_setup) {
    if (o.console_stdio) {
      host_console_open(STDIN_FILENO, STDOUT_FILENO, cli_stdio_isr);
    } else {
      host_coprocessor_keys_start_terminal(STDIN_FILENO);
    }
    if (!o.input.empty() && !host_coprocessor_keys_start_lines(o.input.c_str())) {
      std::fprintf(stderr, "tavobar-sim: cannot read --input '%s': %s\n", o.input.c_str(), std::strerror(errno));
    }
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
  // A new card is partitioned and formatted before the first real boot; an
  // existing image is never formatted without being asked.
  struct stat card_image;
  bool card_setup = o.card != HostCardNone && stat((o.data + "/card.img").c_str(), &card_image) != 0;
  if (!o.input.empty() && access(o.input.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "tavobar-sim: cannot read --input '%s': %s\n", o.input.c_str(), std::strerror(errno));
    return 2;
  }
  // Both the console and the keys change the terminal's mode in the child.
  host_console_terminal_save();
  // The keys leave Ctrl+C to the terminal: it stops the child, and this
  // process outlives it to put the terminal back.
  struct sigaction forward {};
  forward.sa_handler = [](int) {
    if (g_child > 0) kill(g_child, SIGINT);
  };
  sigaction(SIGINT, &forward, nullptr);
  for (;;) {
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("tavobar-sim: fork");
      return 2;
    }
    if (pid == 0) {
      signal(SIGINT, SIG_DFL);
      run_firmware(o, card_setup);
    }
    g_child = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A boot that ended with its terminal in raw mode leaves no raw terminal.
    host_console_terminal_restore();
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    bool reset = code > kHostExitResetBase && code < kHostExitResetBase + 16;
    if (card_setup && !reset) {
      if (code != 0) return code;
      card_setup = false;
      continue;
    }
    if (card_setup) continue;  // a new chip resets once at its first boot
    if (reset && o.restart) {
      std::fprintf(stderr, "tavobar-sim: reset (cause %d), booting again\n", code - kHostExitResetBase);
      continue;
    }
    return code;
  }
}
