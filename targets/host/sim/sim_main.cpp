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
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <algorithm>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assets/host_assets.h"
#include "assets/host_mqtt_identity.h"
#include "assets/host_update_key.h"
#include "audio/host_audio.h"
#include "chip/host_board.h"
#include "chip/host_chip.h"
#include "chip/host_chip_otp.h"
#include "console/host_console.h"
#include "console/host_input_script.h"
#include "coprocessor/host_coprocessor.h"
#include "coprocessor/host_coprocessor_backup.h"
#include "coprocessor/host_coprocessor_bootloader.h"
#include "coprocessor/host_coprocessor_keys.h"
#include "coprocessor/host_coprocessor_radio_test.h"
#include "coprocessor/host_coprocessor_wifi.h"
#include "kernel/kernel.h"
#include "kova_hal/kova_hal_rtc.h"
#include "sim_card.h"
#include "sim_power.h"
#include "sim_script.h"
#include "sntp/sntp.h"
#include "start/host_start.h"
#include "usb/host_usb.h"
#include "view/sim_view.h"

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

// The terminal view is the default where it can be seen: on a terminal this
// run owns (a run in the background of a shell leaves the shell's alone).
bool terminal_view(const Options& o) {
  return o.view && !o.window && !o.console_stdio && host_console_terminal_owned(STDOUT_FILENO);
}

// Long options without a short letter.
enum : int {
  kOptHttpPort = 1000,
  kOptConsolePort,
  kOptIperfPort,
  kOptWifiNetwork,
  kOptUsbUnplugAt,
  kOptBackupFault,
  kOptRadioTest,
  kOptBootloader,
  kOptBootloaderInput,
  kOptWifi,
  kOptApiAccess,
  kOptInternet,
};

// The run's device time over its boots: each boot's child writes where its
// clock stood at its end into a page it shares with the supervisor, which
// adds it up. Scripts' times and --run-for count in it.
struct RunClock {
  std::atomic<uint64_t> boot_end_ns{0};
};
RunClock* g_run_clock = nullptr;

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_signal = 0;  // the signal that ends this run

// The backup partition alone takes 256 MiB; the rest is /ext.
constexpr long long kMinCardMib = 320;
constexpr long long kMaxCardMib = 2 * 1024 * 1024;
// The device's heap is 2275472 bytes; more is for experiments, within reason.
constexpr long long kMinHeapSize = 65536;
constexpr long long kMaxHeapSize = 256LL * 1024 * 1024;
// After the console's end, the log port gets this much device time to let
// out what the firmware still had for it.
constexpr uint64_t kLogDrainMs = 100;
constexpr const char* kCardImage = "card.img";
constexpr const char* kNewCardImage = "card.img.new";
constexpr const char* kLockFile = "tavobar-sim.lock";
constexpr const char* kStateFiles[] = {"card.img",         "backup.bin", "otp.bin",
                                       "option_bytes.bin", "uid.bin",    "coprocessor_user_data.bin"};

// Where the services keep the settings those options write.
constexpr const char* kWifiSettingsPath = "/ext/apps_data/wifi/settings.json";
constexpr const char* kApiAccessPath = "/ext/apps_data/web_server/access.json";

constexpr const char* kLevels[] = {"default", "none", "error", "warn", "info", "debug", "trace"};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tavobar-sim [options]\n"
               "  --data DIR         data folder (card image, chip state); made on first start\n"
               "  --virtual-time     run in virtual time: no device time passes while code runs\n"
               "  --run-for MS       end the run at device time MS ms, counted from its start\n"
               "                     over all its boots (exit 0)\n"
               "  --log-level LEVEL  none, error, warn, info, debug or trace\n"
               "  --no-restart       end with the reset's status instead of booting again\n"
               "  --heap-size BYTES  size of the heap region (default: the device's 2275472;\n"
               "                     65536 to 268435456)\n"
               "  --card KIND        the memory card: sdhc (default), sdsc, emmc or none\n"
               "  --card-size MIB    size of a card.img made now (default 1024; at least 320;\n"
               "                     sdsc at most 2048)\n"
               "  --console stdio    a console shell on standard input and output; its end\n"
               "                     (exit, Ctrl+D, end of input) ends the run unless --run-for;\n"
               "                     input that is not a terminal is a script, its lines timed\n"
               "                     as --input's\n"
               "  --input FILE       key reports, one a line, from FILE (a named pipe stays open):\n"
               "                     ok|back|start press|release|click, up click, down click,\n"
               "                     switch 0..4; \"@MS \" before a line delivers it at device\n"
               "                     time MS of the run, over its boots (a line without\n"
               "                     follows the one before); a file is not replayed at a reset\n"
               "  --uid HEX          the unique id (24 hex digits) of a new data folder's chip\n"
               "  --snapshot DIR     a PNG of each changed frame of each display in DIR,\n"
               "                     named by device time in ms (front-MS.png, back-MS.png)\n"
               "  --usb-net IFNAME   plug the USB cable into this computer: the device's USB\n"
               "                     network on TAP interface IFNAME (needs root and\n"
               "                     /dev/net/tun; without them the run goes on without USB)\n"
               "  --usb-unplug-at MS pull the USB cable out at device time MS\n"
               "  --no-view          no terminal view of the displays (shown by default when\n"
               "                     standard output is a terminal and no console is on it)\n"
               "  --battery PERCENT  the battery's charge at start (default 80)\n"
               "  --no-usb           no USB power at start; --no-battery: no battery;\n"
               "                     --no-charger: the charger does not answer\n"
               "  --power-input FILE power changes at device times, one a line (\"@MS \" as\n"
               "                     --input's): usb plug|unplug, battery fault\n"
               "                     none|removed|hot, battery charge PERCENT, load MA\n"
               "  --usb-pd KIND      the USB source: none, typec, 5v, 5-9-15 (default),\n"
               "                     5-9-pps, 5-pps or mute (never answers)\n"
               "  --audio-out FILE   write what the amplifier plays to FILE, a WAV file (mono,\n"
               "                     16-bit, 44642 Hz), made new for the run; resets append\n"
               "  --audio            play it live on the host's sound device, when there is one\n"
               "  --room-light STEPS the light sensor's room over each boot: MS:LUX steps,\n"
               "                     comma-separated, times rising (default: 500 lux all along),\n"
               "                     e.g. 0:20,5000:800,12000:3\n"
               "  --window           the displays in a window (SDL) instead, its keys those of\n"
               "                     the terminal; closing it ends the run as Ctrl+C does\n"
               "  --http-port N      host port on 127.0.0.1 forwarded to the device's port 80\n"
               "                     over the simulated Wi-Fi (default 8080; 0: none)\n"
               "  --console-port N   the same for the device's console, port 23 (default 2323)\n"
               "  --iperf-port N     the same for the device's iperf server, port 5001\n"
               "                     (default 5001)\n"
               "  --wifi-network SSID[=PASSPHRASE]\n"
               "                     a network of the simulated radio's scan (again for more):\n"
               "                     WPA2 with the passphrase, open without one; the default\n"
               "                     list is \"Tavobar Sim\" (WPA2, tavobar-sim), \"Cafe\" (open)\n"
               "                     and \"Neighbours\" (WPA3)\n"
               "  --internet         the simulated network reaches this computer's network and\n"
               "                     the internet, names through its resolver (default: this\n"
               "                     computer only, 10.0.2.2 its loopback; no name resolves)\n"
               "  --wifi SSID[=PASSPHRASE]\n"
               "                     save this network (WPA2 with the passphrase, open without\n"
               "                     one) in the device's Wi-Fi settings before the boot: it\n"
               "                     joins it, e.g. --wifi \"Tavobar Sim=tavobar-sim\"\n"
               "  --api-access open|key=KEY\n"
               "                     the web API's (and console's) access before the boot: open\n"
               "                     to every client, or to those that send KEY (4 to 10\n"
               "                     printable characters, no blanks)\n"
               "  --card-input FILE  the card pulled and put back at device times, one a\n"
               "                     line (\"@MS \" as --input's): card pull|insert\n"
               "  --backup-fault KIND the co-processor's user data goes wrong in each boot:\n"
               "                     short (half of it is sent), reorder (two pieces swapped),\n"
               "                     repeat (a piece twice), refuse-read or refuse-wipe\n"
               "  --radio-test KIND  the co-processor's radio tests: errors=PERCENT (received\n"
               "                     packets failing their CRC) or silent (they never start);\n"
               "                     again for both\n"
               "  --bootloader FAULT the co-processor's boot loader: silent, nak (its first data\n"
               "                     packet), wrong-speed (6 %% off after the baud change),\n"
               "                     no-version, install=MS (time to its verdict) or normal;\n"
               "                     again for more\n"
               "  --bootloader-input FILE\n"
               "                     the same at device times, one a line (\"@MS \" as\n"
               "                     --input's): bootloader silent|nak|wrong-speed|no-version|\n"
               "                     normal,\n"
               "                     bootloader install MS\n"
               "  --help             this text\n"
               "Keys on the terminal (without --console stdio) and in the window:\n"
               "Enter or o Ok click, Backspace or b Back click, s Start click, O, B or S\n"
               "press that key and hold it until the same capital again (or its click),\n"
               "Up/Down arrow a menu's highlight up/down (the encoder -1/+1; --input's \"up\" is\n"
               "+1, the firmware's Up key), 0..4 switch position (Tavo, Status, Off, Apps,\n"
               "Settings). A click is a press and its release 100 ms later.\n"
               "Exit status: 0 end of run, 2 bad options or data folder, 3 card setup failed,\n"
               "%d power off, %d crash, %d+cause reset (%d: a jump to an update stage in SRAM),\n"
               "128+signal when ended by one (130: Ctrl+C, or the window closed).\n",
               kHostExitPowerOff, kHostExitCrash, kHostExitResetBase, kHostExitResetBase + HostResetSramImage);
}

// A decimal count: digits only, within range.
bool number(const char* text, long long* value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text, &end, 10);
  return *end == 0 && errno == 0;
}

// 24 hex digits: the id's 12 bytes in the order of uid.bin.
bool parse_uid(const char* text, std::string* bytes) {
  if (std::strlen(text) != 24 || std::strspn(text, "0123456789abcdefABCDEF") != 24) return false;
  bytes->clear();
  for (int i = 0; i < 12; ++i) {
    const char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    bytes->push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
  }
  return true;
}

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// cJSON's formatted text, as the services' own writers leave their files.
std::string json_text(const cJSON* root) {
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(root), cJSON_free);
  return text != nullptr ? text.get() : "";
}

// The Wi-Fi service's settings file for the network, DHCP on IPv4. The
// passphrase goes into the file only: no message shows it.
bool wifi_settings(const std::string& ssid, const std::string& passphrase, std::string* text) {
  if (ssid.empty() || ssid.size() > 33 || passphrase.size() > 63 || (!passphrase.empty() && passphrase.size() < 8)) {
    return false;
  }
  JsonPtr root(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddNumberToObject(root.get(), "version", 0);
  cJSON* credentials = cJSON_AddObjectToObject(root.get(), "credentials");
  cJSON_AddStringToObject(credentials, "ssid", ssid.c_str());
  if (!passphrase.empty()) cJSON_AddStringToObject(credentials, "psk", passphrase.c_str());
  cJSON_AddStringToObject(credentials, "security", passphrase.empty() ? "open" : "wpa2");
  cJSON* ip = cJSON_AddObjectToObject(root.get(), "ip");
  cJSON_AddStringToObject(ip, "type", "v4");
  cJSON_AddStringToObject(ip, "mgmt", "dhcp");
  *text = json_text(root.get());
  return true;
}

// A key the web server takes: 4 to 10 characters from '!' to '~'.
bool api_key_valid(const std::string& key) {
  return key.size() >= 4 && key.size() <= 10 &&
         std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The web server's access file. Open access still needs a valid key in the
// file (without one the server starts disabled): a random one that nobody
// is told, which the API's own mode change replaces before it could count.
bool api_access_settings(const std::string& value, std::string* text) {
  int mode = 0;
  std::string key;
  if (value == "open") {
    mode = 1;
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[10] = {};
    FILE* random = std::fopen("/dev/urandom", "rb");
    if (random == nullptr || std::fread(bytes, 1, sizeof bytes, random) != sizeof bytes) {
      if (random != nullptr) std::fclose(random);
      return false;
    }
    std::fclose(random);
    for (unsigned char b : bytes) key.push_back(kLetters[b % (sizeof kLetters - 1)]);
  } else if (value.rfind("key=", 0) == 0 && api_key_valid(value.substr(4))) {
    mode = 2;
    key = value.substr(4);
  } else {
    return false;
  }
  JsonPtr root(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddNumberToObject(root.get(), "access_mode", mode);
  cJSON_AddStringToObject(root.get(), "access_key", key.c_str());
  *text = json_text(root.get());
  return true;
}

bool parse(int argc, char** argv, Options* o) {
  // clang-format off
  static const option longs[] = {
      {"data", required_argument, nullptr, 'd'},      {"virtual-time", no_argument, nullptr, 'v'},
      {"run-for", required_argument, nullptr, 'r'},   {"log-level", required_argument, nullptr, 'l'},
      {"no-restart", no_argument, nullptr, 'n'},      {"heap-size", required_argument, nullptr, 'H'},
      {"card", required_argument, nullptr, 'c'},      {"card-size", required_argument, nullptr, 's'},
      {"console", required_argument, nullptr, 'C'},   {"help", no_argument, nullptr, 'h'},
      {"input", required_argument, nullptr, 'i'},     {"uid", required_argument, nullptr, 'u'},
      {"snapshot", required_argument, nullptr, 'S'},  {"no-view", no_argument, nullptr, 'V'},
      {"battery", required_argument, nullptr, 'P'},   {"no-usb", no_argument, nullptr, 'P'},
      {"no-battery", no_argument, nullptr, 'P'},      {"no-charger", no_argument, nullptr, 'P'},
      {"power-input", required_argument, nullptr, 'P'}, {"usb-pd", required_argument, nullptr, 'P'},
      {"audio-out", required_argument, nullptr, 'A'}, {"audio", no_argument, nullptr, 'a'},
      {"room-light", required_argument, nullptr, 'L'},
      {"window", no_argument, nullptr, 'W'},
      {"http-port", required_argument, nullptr, kOptHttpPort}, {"console-port", required_argument, nullptr, kOptConsolePort},
      {"iperf-port", required_argument, nullptr, kOptIperfPort}, {"wifi-network", required_argument, nullptr, kOptWifiNetwork},
      {"usb-net", required_argument, nullptr, 'N'},   {"usb-unplug-at", required_argument, nullptr, kOptUsbUnplugAt},
      {"card-input", required_argument, nullptr, 'K'},
      {"backup-fault", required_argument, nullptr, kOptBackupFault},
      {"radio-test", required_argument, nullptr, kOptRadioTest},
      {"bootloader", required_argument, nullptr, kOptBootloader},
      {"bootloader-input", required_argument, nullptr, kOptBootloaderInput},
      {"wifi", required_argument, nullptr, kOptWifi},
      {"api-access", required_argument, nullptr, kOptApiAccess},
      {"internet", no_argument, nullptr, kOptInternet},
      {nullptr, 0, nullptr, 0},
  };
  // clang-format on
  int c;
  int index = -1;
  int power_index = -1;
  while ((c = getopt_long(argc, argv, "", longs, &index)) != -1) {
    power_index = index;
    // "--data --virtual-time" is a forgotten value, not a folder's name.
    if (index >= 0 && longs[index].has_arg == required_argument && optarg != nullptr && optarg[0] == '-') {
      std::fprintf(stderr, "tavobar-sim: --%s needs a value, not the option '%s'\n", longs[index].name, optarg);
      return false;
    }
    index = -1;
    switch (c) {
      case 'd': o->data = optarg; break;
      case 'v': o->virtual_time = true; break;
      case 'r': {
        if (!number(optarg, &o->run_for_ms)) {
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
        long long n = 0;
        if (!number(optarg, &n) || n < kMinCardMib || n > kMaxCardMib) {
          std::fprintf(stderr,
                       "tavobar-sim: bad --card-size '%s' (%lld to %lld MiB: the backup partition alone takes 256)\n",
                       optarg, kMinCardMib, kMaxCardMib);
          return false;
        }
        o->card_size_mib = static_cast<uint32_t>(n);
        break;
      }
      case 'H': {
        long long n = 0;
        if (!number(optarg, &n) || n < kMinHeapSize || n > kMaxHeapSize) {
          std::fprintf(stderr, "tavobar-sim: bad --heap-size '%s' (%lld to %lld bytes)\n", optarg, kMinHeapSize,
                       kMaxHeapSize);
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
      case 'u':
        if (!parse_uid(optarg, &o->uid)) {
          std::fprintf(stderr, "tavobar-sim: bad --uid '%s' (24 hex digits)\n", optarg);
          return false;
        }
        break;
      case 'S': o->snapshot = optarg; break;
      case 'K':
        if (access(optarg, R_OK) != 0) {
          std::fprintf(stderr, "tavobar-sim: cannot read --card-input '%s': %s\n", optarg, std::strerror(errno));
          return false;
        }
        o->card_input = optarg;
        break;
      case 'V': o->view = false; break;
      case 'P':
        if (power_index < 0 || !sim_power_option(longs[power_index].name, optarg, &o->power)) return false;
        break;
      case 'A': o->audio_out = optarg; break;
      case 'a': o->audio = true; break;
      case 'L': {
        std::string error;
        if (!bh1730_light_script_parse(optarg, &o->room_light, &error)) {
          std::fprintf(stderr, "tavobar-sim: bad --room-light: %s\n", error.c_str());
          return false;
        }
        break;
      }
      case kOptHttpPort:
      case kOptConsolePort:
      case kOptIperfPort: {
        long long* port = c == kOptHttpPort ? &o->http_port : c == kOptConsolePort ? &o->console_port : &o->iperf_port;
        if (!number(optarg, port) || *port > 65535) {
          std::fprintf(stderr, "tavobar-sim: bad port '%s' (0 to 65535)\n", optarg);
          return false;
        }
        break;
      }
      case 'W': o->window = true; break;
      case kOptWifiNetwork: {
        const std::string text = optarg;
        const size_t eq = text.find('=');
        HostCoprocessorWifiNetwork net{text.substr(0, eq), eq == std::string::npos ? "" : text.substr(eq + 1), 0, -50,
                                       6};
        net.security = net.passphrase.empty() ? 0 : 2;  // open or WPA2
        if (net.ssid.empty() || net.ssid.size() > 33 || net.passphrase.size() > 63 ||
            (!net.passphrase.empty() && net.passphrase.size() < 8)) {
          std::fprintf(stderr, "tavobar-sim: bad --wifi-network '%s' (SSID of 1 to 33 bytes, passphrase of 8 to 63)\n",
                       optarg);
          return false;
        }
        net.rssi = static_cast<int8_t>(-40 - 7 * static_cast<int>(o->networks.size() % 8));
        o->networks.push_back(net);
        break;
      }
      case 'N': o->usb_net = optarg; break;
      case kOptUsbUnplugAt:
        if (!number(optarg, &o->usb_unplug_at_ms) || o->usb_unplug_at_ms < 0) {
          std::fprintf(stderr, "tavobar-sim: bad --usb-unplug-at '%s'\n", optarg);
          return false;
        }
        break;
      case kOptBackupFault:
        if (!host_coprocessor_backup_fault_parse(optarg, &o->backup_fault)) {
          std::fprintf(stderr, "tavobar-sim: unknown --backup-fault '%s'\n", optarg);
          return false;
        }
        break;
      case kOptRadioTest:
        if (!host_coprocessor_radio_test_parse(optarg, &o->radio_test)) {
          std::fprintf(stderr, "tavobar-sim: unknown --radio-test '%s'\n", optarg);
          return false;
        }
        break;
      case kOptBootloader: {
        std::string line = std::string("bootloader ") + optarg;
        std::replace(line.begin(), line.end(), '=', ' ');
        if (!host_coprocessor_bootloader_script_line(line)) {
          std::fprintf(stderr, "tavobar-sim: bad --bootloader '%s'\n", optarg);
          return false;
        }
        break;
      }
      case kOptBootloaderInput:
        if (access(optarg, R_OK) != 0) {
          std::fprintf(stderr, "tavobar-sim: cannot read --bootloader-input '%s': %s\n", optarg, std::strerror(errno));
          return false;
        }
        o->bootloader_input = optarg;
        break;
      case kOptWifi: {
        const std::string text = optarg;
        const size_t eq = text.find('=');
        o->wifi_ssid = text.substr(0, eq);
        if (!wifi_settings(o->wifi_ssid, eq == std::string::npos ? "" : text.substr(eq + 1), &o->wifi_settings)) {
          // The SSID alone: the value may hold the passphrase.
          std::fprintf(stderr, "tavobar-sim: bad --wifi for '%s' (SSID of 1 to 33 bytes, passphrase of 8 to 63)\n",
                       o->wifi_ssid.c_str());
          return false;
        }
        break;
      }
      case kOptApiAccess:
        if (!api_access_settings(optarg, &o->api_access)) {
          std::fprintf(stderr, "tavobar-sim: bad --api-access (open, or key=KEY with 4 to 10 printable characters)\n");
          return false;
        }
        break;
      case kOptInternet: o->internet = true; break;
      case 'h': usage(stdout); std::exit(0);
      default: usage(stderr); return false;
    }
  }
  if (o->card == HostCardSdsc && o->card_size_mib > 2048) {
    std::fprintf(stderr, "tavobar-sim: a standard-capacity card holds at most 2048 MiB\n");
    return false;
  }
  if (o->card == HostCardNone && (!o->wifi_settings.empty() || !o->api_access.empty())) {
    std::fprintf(stderr, "tavobar-sim: --wifi and --api-access need a card to keep the settings on\n");
    return false;
  }
  if (o->window && !o->view) {
    std::fprintf(stderr, "tavobar-sim: --window and --no-view: choose one\n");
    return false;
  }
  if (optind != argc) {
    usage(stderr);
    return false;
  }
  return sim_power_check(o->power);
}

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

std::vector<HostCoprocessorWifiForward> wifi_forwards(const Options& o) {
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
void tell_addresses(const Options& o, bool new_card) {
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
  const struct {
    long long port;
    const char* name;
    const char* before;  // the command, the port after it
    const char* after;
  } forwards[] = {
      {o.http_port, "HTTP API", "http://127.0.0.1:", "/"},
      {o.console_port, "console ", "nc 127.0.0.1 ", ""},
      {o.iperf_port, "iperf   ", "iperf -c 127.0.0.1 -p ", ""},
  };
  for (const auto& f : forwards) {
    if (f.port == 0) continue;
    const std::string address = "127.0.0.1:" + std::to_string(f.port);
    if (std::find(failed.begin(), failed.end(), address) != failed.end()) {
      std::fprintf(stderr, "tavobar-sim:   %s  not forwarded: %s cannot be bound (in use?)\n", f.name, address.c_str());
      continue;
    }
    std::fprintf(stderr, "tavobar-sim:   %s  %s%lld%s\n", f.name, f.before, f.port, f.after);
  }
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

std::string in_data(const Options& o, const char* name) { return o.data + "/" + name; }

// A new chip gets the id asked for; a chip keeps the id it has.
bool give_uid(const Options& o) {
  const std::string path = in_data(o, "uid.bin");
  std::string held;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char bytes[13];
    held.assign(bytes, std::fread(bytes, 1, sizeof bytes, f));
    std::fclose(f);
    if (held == o.uid) return true;
    if (held.size() == o.uid.size()) {
      std::fprintf(stderr,
                   "tavobar-sim: the chip of data folder '%s' already has another unique id; --uid is for a new one\n",
                   o.data.c_str());
      return false;
    }
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool ok = f != nullptr && std::fwrite(o.uid.data(), 1, o.uid.size(), f) == o.uid.size();
  if (f != nullptr && std::fclose(f) != 0) f = nullptr;
  if (!ok || f == nullptr) {
    std::fprintf(stderr, "tavobar-sim: cannot write chip state file '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The data folder exists, is a folder, can be written, and is this run's
// alone. Returns the lock's descriptor (kept open for the run, and shared
// with the firmware's child), or -1 after saying why.
int take_data_folder(const Options& o) {
  const char* dir = o.data.c_str();
  struct stat st {};
  if (!make_folder(o.data) || stat(dir, &st) != 0) {
    std::fprintf(stderr, "tavobar-sim: cannot make data folder '%s': %s\n", dir, std::strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "tavobar-sim: data folder '%s' is not a folder\n", dir);
    return -1;
  }
  const std::string lock_path = in_data(o, kLockFile);
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    std::fprintf(stderr, "tavobar-sim: cannot write in data folder '%s': %s\n", dir, std::strerror(errno));
    return -1;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    char owner[32] = {};
    const ssize_t n = ::pread(lock, owner, sizeof owner - 1, 0);
    owner[n > 0 ? n : 0] = 0;
    std::fprintf(stderr, "tavobar-sim: data folder '%s' is in use by another run (process %s)\n", dir,
                 owner[0] != 0 ? owner : "unknown");
    ::close(lock);
    return -1;
  }
  const std::string pid = std::to_string(getpid());
  if (ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    std::fprintf(stderr, "tavobar-sim: cannot write in data folder '%s': %s\n", dir, std::strerror(errno));
    ::close(lock);
    return -1;
  }
  // The chip keeps its state in these: each that exists must take writes.
  for (const char* name : kStateFiles) {
    const std::string path = in_data(o, name);
    if (lstat(path.c_str(), &st) != 0) continue;
    const int fd = S_ISREG(st.st_mode) ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
      std::fprintf(stderr, "tavobar-sim: cannot write chip state file '%s': %s\n", path.c_str(),
                   S_ISREG(st.st_mode) ? std::strerror(errno) : "not a file");
      ::close(lock);
      return -1;
    }
    ::close(fd);
  }
  if (!o.uid.empty() && !give_uid(o)) {
    ::close(lock);
    return -1;
  }
  return lock;
}

// --input names a file or a named pipe that can be read.
bool input_usable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "tavobar-sim: cannot read --input '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "tavobar-sim: --input '%s' is not a file or named pipe\n", path.c_str());
    return false;
  }
  return true;
}

void report_card_setup(bool ok, const char* detail) {
  std::fprintf(stderr, "tavobar-sim: new card %s: %s\n", ok ? "partitioned and formatted" : "setup failed", detail);
}

void report_settings(bool ok, const char* detail) {
  if (!ok) std::fprintf(stderr, "tavobar-sim: cannot save the settings on the card: %s\n", detail);
}

// What a boot is for.
enum class Boot {
  Normal,
  NewCard,   // partitions and formats a new card and writes its files
  Settings,  // writes the settings files of --wifi and --api-access on the card
};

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
void open_audio(const Options& o) {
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
void start_usb(const Options& o) {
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

// The settings files of --wifi and --api-access.
std::vector<HostCardFile> settings_files(const Options& o) {
  std::vector<HostCardFile> files;
  if (!o.wifi_settings.empty()) files.push_back({kWifiSettingsPath, o.wifi_settings.data(), o.wifi_settings.size()});
  if (!o.api_access.empty()) files.push_back({kApiAccessPath, o.api_access.data(), o.api_access.size()});
  return files;
}

// A new card's files: the generated assets, the cloud client's identity of
// this data folder (without it the client reports its certificates missing)
// and the settings asked for; a card that has its files gets the settings.
const std::vector<HostCardFile>& card_files(const Options& o, Boot boot) {
  static std::vector<HostAsset> identity;
  static std::vector<HostCardFile> files;
  files.clear();
  if (boot == Boot::NewCard) {
    files = host_assets_card_files();
    std::string error;
    identity = host_mqtt_identity(o.data, &error);
    if (identity.empty()) std::fprintf(stderr, "tavobar-sim: no cloud identity on the new card: %s\n", error.c_str());
    for (const HostAsset& a : identity) files.push_back({a.path.c_str(), a.bytes.data(), a.bytes.size()});
  }
  for (const HostCardFile& f : settings_files(o)) files.push_back(f);
  return files;
}

// The factory's step for the update key: a chip whose key block is blank
// gets the data folder's update key (made now if the folder has none), so
// that bundles signed with it install.
void program_update_key(const Options& o) {
  uint8_t block[65];
  host_chip_otp_read(kHostUpdateKeyOtpOffset, block, sizeof block);
  if (o.data.empty() || std::any_of(block, block + sizeof block, [](uint8_t b) { return b != 0xFF; })) return;
  std::string error;
  const std::vector<uint8_t> key = host_update_key(o.data, &error);
  if (key.size() != sizeof block || !host_chip_otp_factory_program(kHostUpdateKeyOtpOffset, key.data(), key.size())) {
    std::fprintf(stderr, "tavobar-sim: no update key in OTP: %s\n", error.c_str());
  }
}

// One boot of the firmware, in this (child) process.
// `tell`: this boot's ports are the ones to tell the user about.
// `boot_start_ns`: the run's device time at this boot's start.
[[noreturn]] void run_firmware(const Options& o, Boot boot, bool tell, bool new_card, uint64_t boot_start_ns) {
  const bool card_setup = boot != Boot::Normal;
  if (terminal_view(o)) sim_view_terminal_prepare();  // before the kernel's threads
  const std::vector<HostCardFile>* files = card_setup ? &card_files(o, boot) : nullptr;
  // The card's setup always runs in controlled virtual time: it ends when done.
  KernelConfig config{o.virtual_time || card_setup, (o.virtual_time && o.run_for_ms >= 0) || card_setup};
  kernel_init(&config);
  HostChipConfig chip{o.heap_size, o.log_level, o.data.c_str(), o.card, o.card_size_mib,
                      boot == Boot::NewCard ? kNewCardImage : kCardImage,
                      boot == Boot::NewCard    ? report_card_setup
                      : boot == Boot::Settings ? report_settings
                                               : nullptr,
                      files != nullptr ? files->data() : nullptr, files != nullptr ? files->size() : 0,
                      boot == Boot::Settings,
                      // A user's new device shows the right time from its first
                      // start; tests keep the fixed start of virtual time.
                      !o.virtual_time, kKovaHalRtcMarker, isatty(STDERR_FILENO) != 0,
                      // The RTC keeps local time: the time service's default zone.
                      SNTP_TIMEZONE_DEFAULT_MINUTES * 60};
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
    if (terminal_view(o)) sim_view_terminal_start(STDOUT_FILENO);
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    return 2;
  }
  if (!o.input.empty() && !input_usable(o.input)) {
    return 2;
  }
  if (o.window && !window_possible()) {
    return 2;
  }
  if (take_data_folder(o) < 0) {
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
  bool card_setup = o.card != HostCardNone && stat(in_data(o, kCardImage).c_str(), &card_image) != 0;
  // An image cut short can be neither mounted nor formatted: the device
  // would offer to format it at every boot, so the run stops here instead.
  std::string card_problem;
  if (!card_setup && o.card != HostCardNone &&
      !sim_card_image_whole(in_data(o, kCardImage), kMinCardMib, &card_problem)) {
    std::fprintf(stderr,
                 "tavobar-sim: %s. To start with a new card, remove it (rm '%s') and start again: the start sets up a "
                 "new card\n",
                 card_problem.c_str(), in_data(o, kCardImage).c_str());
    return 2;
  }
  // A card that has its files gets the settings asked for in a boot of its
  // own before the first, as a new card gets them with its files.
  bool settings_boot = !card_setup && !settings_files(o).empty();
  const std::string new_card = in_data(o, kNewCardImage);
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
  void* page = mmap(nullptr, sizeof(RunClock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    std::perror("tavobar-sim: mmap");
    return 2;
  }
  g_run_clock = new (page) RunClock;
  uint64_t run_ns = 0;  // the device time of the run's boots so far
  const pid_t supervisor = getpid();
  for (;;) {
    g_run_clock->boot_end_ns.store(0);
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
      const Boot boot = card_setup ? Boot::NewCard : settings_boot ? Boot::Settings : Boot::Normal;
      run_firmware(o, boot, boot == Boot::Normal && !told, card_is_new, run_ns);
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
    if (terminal_view(o)) sim_view_terminal_leave(STDOUT_FILENO);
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
      if (code != 0 || rename(new_card.c_str(), in_data(o, kCardImage).c_str()) != 0) {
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
    if (normal_boot) run_ns += g_run_clock->boot_end_ns.load();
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
