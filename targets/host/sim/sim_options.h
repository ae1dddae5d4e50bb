// The simulator's command line: its options as one record, parsed and
// checked before anything else runs (exit status 2 on a bad one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/bh1730_model.h"
#include "board/coprocessor/host_coprocessor_backup.h"
#include "board/coprocessor/host_coprocessor_radio_test.h"
#include "board/coprocessor/host_coprocessor_wifi.h"
#include "sim_power.h"
#include "soc/host_chip.h"

struct SimOptions {
  std::string data = "sim-data";
  bool virtual_time = false;
  long long run_for_ms = -1;
  int log_level = -1;
  bool restart = true;
  size_t heap_size = 0;
  HostCardKind card = HostCardSdhc;
  uint32_t card_size_mib = 0;
  bool console_stdio = false;
  std::string input;                        // --input: a file or named pipe of key lines
  std::string card_input;                   // --card-input: the card pulled and put back at device times
  std::string bootloader_input;             // --bootloader-input: the co-processor boot loader's faults at device times
  std::string uid;                          // --uid: 12 bytes of a new chip's unique id; empty: random
  std::string snapshot;                     // --snapshot: a PNG of each changed display frame
  bool view = true;                         // the terminal view, when standard output is a terminal
  SimPower power;                           // --battery, --no-usb, --no-battery, --no-charger, --power-input, --usb-pd
  std::string audio_out;                    // --audio-out: a WAV file of what the amplifier plays
  bool audio = false;                       // --audio: play it live on the host's sound device
  std::vector<Bh1730LightStep> room_light;  // --room-light: the light sensor's room over time
  bool window = false;                      // --window: the window view instead
  // Host ports on 127.0.0.1 forwarded to the device over the simulated
  // Wi-Fi network (0: none), and the networks its access points offer.
  long long http_port = 8080;
  long long console_port = 2323;
  long long iperf_port = 5001;
  std::vector<HostCoprocessorWifiNetwork> networks;  // empty: the model's own
  bool internet = false;                             // --internet: the network reaches beyond this computer
  std::string usb_net;                               // --usb-net: the TAP interface of the USB network
  long long usb_unplug_at_ms = -1;                   // --usb-unplug-at: the cable comes out then
  HostCoprocessorBackupFault backup_fault = HostCoprocessorBackupFaultNone;  // --backup-fault
  HostCoprocessorRadioTestOptions radio_test{};                              // --radio-test
  // --wifi and --api-access: the settings files that go on the card before
  // the boot, each as its service writes it (empty: none).
  std::string wifi_ssid;
  std::string wifi_settings;
  std::string api_access;
};

// The backup partition alone takes 256 MiB; the rest is /ext.
constexpr long long kSimMinCardMib = 320;

// Parses the command line into `o`; false after saying why (--help prints
// the usage and exits 0).
bool sim_options_parse(int argc, char** argv, SimOptions* o);
// --input names a file or a named pipe that can be read.
bool sim_options_input_usable(const std::string& path);
// The terminal view is the default where it can be seen: on a terminal this
// run owns (a run in the background of a shell leaves the shell's alone).
bool sim_options_terminal_view(const SimOptions& o);
