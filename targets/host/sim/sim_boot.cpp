#include "sim_boot.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "assets/host_assets.h"
#include "assets/host_mqtt_identity.h"
#include "assets/host_update_key.h"
#include "audio/host_audio.h"
#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_bootloader.h"
#include "board/coprocessor/host_coprocessor_keys.h"
#include "board/host_board.h"
#include "board/sd_card.h"
#include "console/host_console.h"
#include "console/host_input_script.h"
#include "kernel/kernel_controller.h"
#include "sim_card.h"
#include "sim_data_folder.h"
#include "sim_script.h"
#include "soc/host_soc_otp.h"
#include "start/host_start.h"
#include "usb/host_usb.h"
#include "view/sim_view.h"

int t52_main(void);

namespace {

SimRunClock* g_run_clock = nullptr;

// After the console's end, the log port gets this much device time to let
// out what the firmware still had for it.
constexpr uint64_t kLogDrainMs = 100;

// Where the services keep the settings those options write.
constexpr const char* kWifiSettingsPath = "/ext/apps_data/wifi/settings.json";
constexpr const char* kApiAccessPath = "/ext/apps_data/web_server/access.json";
// The simulated network the co-processor offers first (its default list).
constexpr const char* kSimWifiSsid = "Tavobar Sim";
constexpr const char* kSimWifiPassphrase = "tavobar-sim";

std::vector<HostCoprocessorWifiForward> wifi_forwards(const SimOptions& o) {
  std::vector<HostCoprocessorWifiForward> forwards;
  const std::pair<long long, uint16_t> ports[] = {{o.http_port, 80}, {o.console_port, 23}, {o.iperf_port, 5001}};
  for (const auto& [host, device] : ports) {
    if (host != 0) forwards.push_back({static_cast<uint16_t>(host), device});
  }
  return forwards;
}

// Where the user reaches the device, once per run of the simulator, when
// the first boot has bound its ports: what each forward holds, and which
// network the device has to join. `new_card`: the card was set up in this
// run (its only network is the one of --wifi).
void tell_addresses(const SimOptions& o, bool new_card) {
  const std::vector<std::string> failed = host_coprocessor_wifi_state().failed_forwards;
  if (!o.wifi_ssid.empty()) {
    std::fprintf(stderr, "tavobar-sim: simulated Wi-Fi: the device joins \"%s\" (saved by --wifi) and gets %s\n",
                 o.wifi_ssid.c_str(), kHostCoprocessorWifiDeviceAddress);
  } else if (new_card) {
    std::fprintf(stderr,
                 "tavobar-sim: simulated Wi-Fi: a new card has no network saved: the device joins none"
                 " (--wifi \"Tavobar Sim=tavobar-sim\" saves the simulated one)\n");
  } else {
    std::fprintf(stderr,
                 "tavobar-sim: simulated Wi-Fi: the device joins the network saved on its card, if any, and gets %s\n",
                 kHostCoprocessorWifiDeviceAddress);
  }
  std::fprintf(stderr, o.internet ? "tavobar-sim: simulated Wi-Fi: the network reaches this computer's network and"
                                    " the internet (--internet), names through its resolver\n"
                                  : "tavobar-sim: simulated Wi-Fi: the network reaches this computer only (10.0.2.2 is"
                                    " its loopback; no name resolves; --internet opens it)\n");
  // Without a network to join, each address says what reaches it; with a
  // new card's closed API, the page's says what opens it.
  const bool no_network = o.wifi_ssid.empty() && new_card;
  const bool maybe_network = o.wifi_ssid.empty() && !new_card;
  const std::string join = std::string("--wifi \"") + kSimWifiSsid + "=" + kSimWifiPassphrase + "\"";
  const std::string http_hint = no_network      ? "  (add " + join + " --api-access open to reach it)"
                                : maybe_network ? "  (once on Wi-Fi: " + join + " --api-access open joins it)"
                                : new_card && o.api_access.empty() ? "  (closed to the network: add --api-access open)"
                                                                   : "";
  const std::string other_hint = no_network      ? "  (add " + join + " to reach it)"
                                 : maybe_network ? "  (once on Wi-Fi: " + join + " joins it)"
                                                 : "";
  const struct {
    long long port;
    const char* name;
    const char* before;  // the command, the port after it
    const char* after;
    const std::string& hint;
  } forwards[] = {
      {o.http_port, "HTTP API", "http://127.0.0.1:", "/", http_hint},
      {o.console_port, "console ", "nc 127.0.0.1 ", "", other_hint},
      {o.iperf_port, "iperf   ", "iperf -c 127.0.0.1 -p ", "", other_hint},
  };
  for (const auto& f : forwards) {
    if (f.port == 0) continue;
    const std::string address = "127.0.0.1:" + std::to_string(f.port);
    if (std::find(failed.begin(), failed.end(), address) != failed.end()) {
      std::fprintf(stderr, "tavobar-sim:   %s  not forwarded: %s cannot be bound (in use?)\n", f.name, address.c_str());
      continue;
    }
    std::fprintf(stderr, "tavobar-sim:   %s  %s%lld%s%s\n", f.name, f.before, f.port, f.after, f.hint.c_str());
  }
}

// What a client of a forwarded port is told while the device is off the
// network: the same way on as the banner's.
std::string off_network_note(const SimOptions& o) {
  if (!o.wifi_ssid.empty()) {
    return "the device has not joined Wi-Fi \"" + o.wifi_ssid +
           "\" yet: it joins some seconds after its start; try again in a moment.";
  }
  return std::string("the device has not joined Wi-Fi, so it cannot answer here: start the simulator with --wifi \"") +
         kSimWifiSsid + "=" + kSimWifiPassphrase + "\" (and --api-access open for the API and its page).";
}

// A failed setup names its cause on this computer when there is one: the
// device sees only a card that stopped writing.
std::string host_cause() {
  const int error = host_sd_card_write_errno();
  if (error == 0) return "";
  if (error == ENOSPC) return " (no space left on this computer's disk for the card image)";
  return std::string(" (the card image cannot be written: ") + std::strerror(error) + ")";
}

void report_card_setup(bool ok, const char* detail) {
  std::fprintf(stderr, "tavobar-sim: new card %s: %s%s\n", ok ? "partitioned and formatted" : "setup failed", detail,
               ok ? "" : host_cause().c_str());
}

void report_settings(bool ok, const char* detail) {
  if (!ok)
    std::fprintf(stderr, "tavobar-sim: cannot save the settings on the card: %s%s\n", detail, host_cause().c_str());
}

// The window was closed: the run ends as on Ctrl+C in the terminal, through
// the supervisor, which passes the signal on and puts the terminal back.
void window_closed() { kill(getppid(), SIGINT); }

// Every end of the run, a reset's too, lets the console's output out first.
// The stdio console closed: without --run-for, that is the end of the run.
// Timed from the firmware's close, so the same script ends at the same time.
void console_closed() {
  kernel_clock_schedule(
      host_console_closed_at_ns() + kLogDrainMs * 1'000'000, [](void*) { host_chip_end_run(kHostExitNormal); },
      nullptr);
}

// Every end of a run, a reset's too, lets the console's output out first,
// and the sound file gets its last samples.
void end_of_run() {
  if (g_run_clock != nullptr) g_run_clock->boot_end_ns.store(kernel_clock_now_ns());
  host_console_flush();
  host_audio_close();
  sim_view_window_end();
}

// The sound outputs of one boot. A live output that finds no sound device
// says so in one line and the boot goes on without it.
void open_audio(const SimOptions& o) {
  std::string error;
  if (!o.audio_out.empty() && !host_audio_wav_open(o.audio_out, &error)) {
    std::fprintf(stderr, "tavobar-sim: cannot write --audio-out '%s': %s\n", o.audio_out.c_str(), error.c_str());
    _exit(2);
  }
  if (o.audio && !host_audio_live_open(&error)) {
    std::fprintf(stderr, "tavobar-sim: no sound output (%s): --audio plays nothing\n", error.c_str());
  }
}

// The computer on the USB cable, its adapter the TAP interface.
void start_usb(const SimOptions& o) {
  std::string error;
  if (!host_usb_tap_start(o.usb_net.c_str(), &error)) {
    std::fprintf(stderr, "tavobar-sim: --usb-net %s: %s; running without USB\n", o.usb_net.c_str(), error.c_str());
    return;
  }
  host_usb_plug(true);
  if (o.usb_unplug_at_ms >= 0) {
    kernel_clock_schedule(
        static_cast<uint64_t>(o.usb_unplug_at_ms) * 1'000'000, [](void*) { host_usb_plug(false); }, nullptr);
  }
}

}  // namespace

// The settings files of --wifi and --api-access.
std::vector<HostCardFile> sim_boot_settings_files(const SimOptions& o) {
  std::vector<HostCardFile> files;
  if (!o.wifi_settings.empty()) files.push_back({kWifiSettingsPath, o.wifi_settings.data(), o.wifi_settings.size()});
  if (!o.api_access.empty()) files.push_back({kApiAccessPath, o.api_access.data(), o.api_access.size()});
  return files;
}

namespace {

// Ctrl+C while openssl made a factory file stops openssl alone (the shell
// call keeps it from this process): the start ends as Ctrl+C ends it,
// keeping nothing half made.
[[noreturn]] void interrupted(const char* what) {
  std::fprintf(stderr, "tavobar-sim: interrupted while making %s; the next start makes it again\n", what);
  _exit(128 + SIGINT);
}

// A new card's files: the generated assets, the cloud client's identity of
// this data folder (without it the client reports its certificates missing)
// and the settings asked for; a card that has its files gets the settings.
const std::vector<HostCardFile>& card_files(const SimOptions& o, SimBootKind boot) {
  static std::vector<HostAsset> identity;
  static std::vector<HostCardFile> files;
  files.clear();
  if (boot == SimBootKind::NewCard) {
    files = host_assets_card_files();
    std::string error;
    identity = host_mqtt_identity(o.data, &error);
    if (error == kHostMqttIdentityInterrupted) interrupted("the device's cloud identity");
    if (identity.empty()) std::fprintf(stderr, "tavobar-sim: no cloud identity on the new card: %s\n", error.c_str());
    for (const HostAsset& a : identity) files.push_back({a.path.c_str(), a.bytes.data(), a.bytes.size()});
  }
  for (const HostCardFile& f : sim_boot_settings_files(o)) files.push_back(f);
  return files;
}

// The factory's step for the update key: a chip whose key block is blank
// gets the data folder's update key (made now if the folder has none), so
// that bundles signed with it install.
void program_update_key(const SimOptions& o) {
  uint8_t block[65];
  host_chip_otp_read(kHostUpdateKeyOtpOffset, block, sizeof block);
  if (o.data.empty() || std::any_of(block, block + sizeof block, [](uint8_t b) { return b != 0xFF; })) return;
  std::string error;
  const std::vector<uint8_t> key = host_update_key(o.data, &error);
  if (error == kHostUpdateKeyInterrupted) interrupted("the chip's update key");
  if (key.size() != sizeof block || !host_chip_otp_factory_program(kHostUpdateKeyOtpOffset, key.data(), key.size())) {
    std::fprintf(stderr, "tavobar-sim: no update key in OTP: %s\n", error.c_str());
  }
}

}  // namespace

[[noreturn]] void sim_boot_run(const SimOptions& o, const SimBoot& run) {
  const SimBootKind boot = run.kind;
  const bool tell = run.tell;
  const bool new_card = run.new_card;
  const uint64_t boot_start_ns = run.start_ns;
  g_run_clock = run.clock;
  const bool card_setup = boot != SimBootKind::Normal;
  if (sim_options_terminal_view(o)) sim_view_terminal_prepare();  // before the kernel's threads
  const std::vector<HostCardFile>* files = card_setup ? &card_files(o, boot) : nullptr;
  // The card's setup always runs in controlled virtual time: it ends when done.
  KernelConfig config{o.virtual_time || card_setup, (o.virtual_time && o.run_for_ms >= 0) || card_setup};
  kernel_init(&config);
  HostChipConfig chip{o.heap_size, o.log_level, o.data.c_str(), o.card, o.card_size_mib,
                      boot == SimBootKind::NewCard ? kSimNewCardImage : kSimCardImage,
                      boot == SimBootKind::NewCard    ? report_card_setup
                      : boot == SimBootKind::Settings ? report_settings
                                                      : nullptr,
                      files != nullptr ? files->data() : nullptr, files != nullptr ? files->size() : 0,
                      boot == SimBootKind::Settings,
                      // A user's new device shows the right time from its first
                      // start; tests keep the fixed start of virtual time.
                      !o.virtual_time, kSimRtcMarker, isatty(STDERR_FILENO) != 0,
                      // The RTC keeps local time: the time service's default zone.
                      kSimDefaultZoneMinutes * 60};
  sim_power_apply(o.power);
  host_chip_configure(&chip);
  program_update_key(o);
  host_chip_set_end_hook(end_of_run);
  if (card_setup) {
    // The firmware's card-setup hook ends the run; this is the clock's release.
    std::thread([] {
      kernel_run_to(600'000);
      std::fprintf(stderr, "tavobar-sim: new card setup failed: no result in 10 minutes of device time\n");
      host_chip_end_run(kHostExitCardSetupFailed);
    }).detach();
  } else if (o.run_for_ms >= 0) {
    // The run's end, in this boot's device time (its clock starts at 0).
    const uint64_t end_ns = static_cast<uint64_t>(o.run_for_ms) * 1'000'000 - boot_start_ns;
    std::thread([end_ns] {
      kernel_run_to((end_ns + 999'999) / 1'000'000);
      host_chip_end_run(kHostExitNormal);
    }).detach();
  }
  host_script_set_boot_start(card_setup ? 0 : boot_start_ns);
  // The board is whole in every boot, the card's setup included; only a
  // normal boot takes the host's ports.
  HostCoprocessorWifiConfig wifi = host_coprocessor_wifi_default_config();
  if (!o.networks.empty()) wifi.networks = o.networks;
  if (!card_setup) wifi.forwards = wifi_forwards(o);
  wifi.internet = o.internet;
  wifi.off_network_note = off_network_note(o);
  host_coprocessor_wifi_configure(wifi);
  host_coprocessor_attach(nullptr);
  if (tell) tell_addresses(o, new_card);
  host_coprocessor_backup_set_fault(o.backup_fault);
  host_coprocessor_radio_test_set_error_rate(o.radio_test.error_rate);
  host_coprocessor_radio_test_set_silent(o.radio_test.silent);
  bh1730_model_script_light(host_board_light_sensor(), o.room_light);
  if (!card_setup) {
    std::string error;
    if (!o.snapshot.empty() && !sim_view_snapshot_start(o.snapshot, &error)) {
      std::fprintf(stderr, "tavobar-sim: cannot write snapshots to '%s': %s\n", o.snapshot.c_str(), error.c_str());
      _exit(2);
    }
    if (o.window && !sim_view_window_start(window_closed, &error)) {
      std::fprintf(stderr, "tavobar-sim: --window: no display to open a window on (%s)\n", error.c_str());
      _exit(2);
    }
    if (sim_options_terminal_view(o)) sim_view_terminal_start(STDOUT_FILENO);
    open_audio(o);
    if (o.console_stdio) {
      host_console_open(STDIN_FILENO, STDOUT_FILENO, o.run_for_ms < 0 ? console_closed : nullptr);
    } else {
      host_coprocessor_keys_start_terminal(STDIN_FILENO);
    }
    if (!o.input.empty() && !host_coprocessor_keys_start_lines(o.input.c_str())) {
      std::fprintf(stderr, "tavobar-sim: cannot read --input '%s': %s\n", o.input.c_str(), std::strerror(errno));
    }
    if (!o.usb_net.empty()) start_usb(o);
  }
  if (!card_setup && !sim_power_start_script(o.power)) {
    std::fprintf(stderr, "tavobar-sim: cannot read --power-input '%s': %s\n", o.power.script.c_str(),
                 std::strerror(errno));
  }
  if (!card_setup && !sim_card_start_script(o.card_input)) {
    std::fprintf(stderr, "tavobar-sim: cannot read --card-input '%s': %s\n", o.card_input.c_str(),
                 std::strerror(errno));
  }
  if (!card_setup && !o.bootloader_input.empty() &&
      !sim_script_start(o.bootloader_input, "bootloader", host_coprocessor_bootloader_script_line)) {
    std::fprintf(stderr, "tavobar-sim: cannot read --bootloader-input '%s': %s\n", o.bootloader_input.c_str(),
                 std::strerror(errno));
  }
  host_start_add_hooks();
  t52_main();
  _exit(kHostExitCrash);
}
