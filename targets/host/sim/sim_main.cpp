// tavobar-sim: runs the firmware on this computer.
//
// The supervisor process starts the firmware in a child process; a reset of
// the chip ends the child with the reset's status, and the supervisor starts
// the firmware again with the same data folder (unless --no-restart).
// The supervisor holds a lock on the data folder for the whole run, and the
// child dies with it, so no two runs ever share a card.
//
// A new card is set up (partitioned and formatted by the firmware itself,
// which then writes the generated user-interface assets onto it) in
// a boot of its own on the image "card.img.new", renamed to "card.img" only
// once the setup has completed: a start that is cut short leaves no half
// card, and the next start sets it up again.
//
// Each boot gets a fresh radio co-processor on the link. Its keys, switch
// and encoder come from the terminal (unless the console has standard
// input) and from the lines of an --input file or named pipe.
//
// This file is the supervisor's loop; the command line is sim_options, the
// data folder and its lock sim_data_folder, one boot in the child sim_boot.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "audio/host_audio.h"
#include "console/host_console.h"
#include "sim_boot.h"
#include "sim_card.h"
#include "sim_data_folder.h"
#include "sim_options.h"
#include "view/sim_view.h"

namespace {

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_signal = 0;  // the signal that ends this run

// Asked in a child of its own, so that this process, which forks every
// boot, never holds SDL's state.
bool window_possible() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::string error;
    if (sim_view_window_probe(&error)) _exit(0);
    std::fprintf(stderr, "tavobar-sim: --window: no display to open a window on (%s)\n", error.c_str());
    _exit(2);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions o;
  if (!sim_options_parse(argc, argv, &o)) {
    return 2;
  }
  if (!o.input.empty() && !sim_options_input_usable(o.input)) {
    return 2;
  }
  if (o.window && !window_possible()) {
    return 2;
  }
  if (sim_data_folder_take(o) < 0) {
    return 2;
  }
  std::string audio_error;
  if (!o.audio_out.empty() && !host_audio_wav_create(o.audio_out, &audio_error)) {
    std::fprintf(stderr, "tavobar-sim: cannot write --audio-out '%s': %s\n", o.audio_out.c_str(), audio_error.c_str());
    return 2;
  }
  // A new card is partitioned and formatted before the first real boot; an
  // existing image is never formatted without being asked.
  struct stat card_image;
  bool card_setup = o.card != HostCardNone && stat(sim_data_folder_path(o, kSimCardImage).c_str(), &card_image) != 0;
  // An image cut short can be neither mounted nor formatted: the device
  // would offer to format it at every boot, so the run stops here instead.
  std::string card_problem;
  if (!card_setup && o.card != HostCardNone &&
      !sim_card_image_whole(sim_data_folder_path(o, kSimCardImage), kSimMinCardMib, &card_problem)) {
    std::fprintf(stderr,
                 "tavobar-sim: %s. To start with a new card, remove it (rm '%s') and start again: the start sets up a "
                 "new card\n",
                 card_problem.c_str(), sim_data_folder_path(o, kSimCardImage).c_str());
    return 2;
  }
  // A card that has its files gets the settings asked for in a boot of its
  // own before the first, as a new card gets them with its files.
  bool settings_boot = !card_setup && !sim_boot_settings_files(o).empty();
  const std::string new_card = sim_data_folder_path(o, kSimNewCardImage);
  if (card_setup && unlink(new_card.c_str()) == 0) {
    std::fprintf(stderr,
                 "tavobar-sim: the new card's setup did not complete at an earlier start: setting it up again\n");
  }
  // Both the console and the keys change the terminal's mode in the child.
  host_console_terminal_save();
  // The keys leave Ctrl+C to the terminal: it stops the child, and this
  // process outlives it to put the terminal back. An end asked of this
  // process is passed on the same way.
  struct sigaction forward {};
  forward.sa_handler = [](int signal) {
    g_signal = signal;
    if (g_child > 0) kill(g_child, signal);
  };
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &forward, nullptr);
  const bool card_is_new = card_setup;
  bool told = false;
  void* page = mmap(nullptr, sizeof(SimRunClock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    std::perror("tavobar-sim: mmap");
    return 2;
  }
  SimRunClock* run_clock = new (page) SimRunClock;
  uint64_t run_ns = 0;  // the device time of the run's boots so far
  const pid_t supervisor = getpid();
  for (;;) {
    run_clock->boot_end_ns.store(0);
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("tavobar-sim: fork");
      return 2;
    }
    if (pid == 0) {
      // Never an orphan holding the card: the child ends with this process.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != supervisor) _exit(128 + SIGKILL);
      for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
      const SimBootKind kind = card_setup      ? SimBootKind::NewCard
                               : settings_boot ? SimBootKind::Settings
                                               : SimBootKind::Normal;
      sim_boot_run(o, SimBoot{kind, kind == SimBootKind::Normal && !told, card_is_new, run_ns, run_clock});
    }
    const bool normal_boot = !card_setup && !settings_boot;
    g_child = pid;
    if (!card_setup && !settings_boot) told = true;
    if (g_signal != 0) kill(pid, g_signal);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    // A boot cut short (a signal) could not write the sound file's header.
    if (!o.audio_out.empty()) host_audio_wav_repair(o.audio_out, nullptr);
    // A boot that ended with its terminal in raw mode leaves no raw terminal.
    host_console_terminal_restore();
    // The view's scroll region goes with it: what follows starts on a clear line below.
    if (sim_options_terminal_view(o)) sim_view_terminal_leave(STDOUT_FILENO);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (g_signal != 0) {
      if (card_setup) unlink(new_card.c_str());
      return 128 + g_signal;
    }
    bool reset = code > kHostExitResetBase && code < kHostExitResetBase + 16;
    if (settings_boot && !reset) {
      if (code != 0) return code;
      settings_boot = false;
      continue;
    }
    if (settings_boot) continue;
    if (card_setup && !reset) {
      if (code != 0 || rename(new_card.c_str(), sim_data_folder_path(o, kSimCardImage).c_str()) != 0) {
        if (code == 0)
          std::fprintf(stderr, "tavobar-sim: cannot put the new card in place: %s\n", std::strerror(errno));
        unlink(new_card.c_str());
        return code != 0 ? code : kHostExitCardSetupFailed;
      }
      card_setup = false;
      continue;
    }
    if (card_setup) continue;  // a new chip resets once at its first boot
    // Only the user's boots count: the card's and the settings' own are the simulator's.
    if (normal_boot) run_ns += run_clock->boot_end_ns.load();
    if (reset && o.restart && o.run_for_ms >= 0 && run_ns >= static_cast<uint64_t>(o.run_for_ms) * 1'000'000) {
      return kHostExitNormal;  // the reset came at the run's end
    }
    if (reset && o.restart) {
      if (code == kHostExitResetBase + HostResetSramImage) {
        std::fprintf(stderr,
                     "tavobar-sim: the firmware jumped to an update stage in SRAM (not run here), booting again\n");
      } else {
        std::fprintf(stderr, "tavobar-sim: reset (cause %d), booting again\n", code - kHostExitResetBase);
      }
      continue;
    }
    return code;
  }
}
