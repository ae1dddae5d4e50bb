/*
 * Walks the command line once with getopt_long and turns each option into a field of the caller's
 * SimOptions, with small helpers doing the strict conversions. Two of those helpers build whole
 * JSON settings texts in memory, which are stored in the record as strings. The --bootloader
 * faults go straight to the boot loader model instead of into the record. Rules that join two
 * options wait until the walk is over, because the options may come in any order. The first error
 * prints its reason to standard error and ends the parse with false, so the record may then be
 * half filled.
 */
#include "sim_options.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board/coprocessor/host_coprocessor_bootloader.h"
#include "console/host_console.h"

namespace {

// --room-light: "MS:LUX,MS:LUX,...", times rising, lux 0 to kBh1730MaxLux;
// false with the reason in `error`.
bool parse_room_light(const std::string& text, std::vector<Bh1730LightStep>* steps, std::string* error) {
  // A second --room-light replaces the first one's steps instead of adding to them.
  steps->clear();
  size_t at = 0;
  // The bound is <= so that an empty last piece is still looked at: "0:20," has size 5 and comes
  // back here with at = 5, where the empty step is refused. Empty text fails the same way. After
  // the real last step, end is the size and at becomes size + 1, which ends the loop.
  while (at <= text.size()) {
    // find() gives npos when no comma is left, and min() turns that into the end of the text. For
    // "0:20,5000:800" the pieces are [0, 4) and [5, 13).
    const size_t end = std::min(text.find(',', at), text.size());
    const std::string step = text.substr(at, end - at);
    const size_t colon = step.find(':');
    char* rest = nullptr;
    Bh1730LightStep s{};
    // The first character has to be a digit because strtoull would also take leading blanks and a
    // sign, and would wrap "-1" round to a huge time. The npos test comes first, and colon > 0
    // makes sure there is a time before the colon.
    bool ok = colon != std::string::npos && colon > 0 && step[0] >= '0' && step[0] <= '9';
    if (ok) {
      // strtoull reports overflow only through errno and doesn't clear it on success, so an old
      // value has to be wiped first.
      errno = 0;
      s.at_ms = std::strtoull(step.c_str(), &rest, 10);
      // The number has to stop exactly at the colon, so "50x:20" fails.
      ok = errno == 0 && rest == step.c_str() + colon;
    }
    if (ok) {
      const char* lux = step.c_str() + colon + 1;
      s.lux = std::strtof(lux, &rest);
      // The first test refuses an empty lux, for which strtof would return 0, and the second
      // refuses trailing characters. A "nan" fails both range comparisons and "inf" fails the
      // upper one.
      ok = *lux != 0 && *rest == 0 && s.lux >= 0.0f && s.lux <= kBh1730MaxLux;
    }
    if (!ok) {
      *error = "bad step '" + step + "' (MS:LUX, lux 0 to 40000)";
      return false;
    }
    // Equal times pass, as only a step earlier than its predecessor is refused.
    if (!steps->empty() && s.at_ms < steps->back().at_ms) {
      *error = "step '" + step + "' comes before the one before it";
      return false;
    }
    steps->push_back(s);
    // Skips the comma, or steps past the end of the text after the last piece.
    at = end + 1;
  }
  return true;
}

// Long options without a short letter.
enum : int {
  // These values share getopt_long's return value with the letters in the option table, so they
  // start well above any character code. A new entry needs its own row in that table and its own
  // case in the switch.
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

// In MiB, so this is 2097152 MiB or 2 TiB, which still fits the 32-bit card_size_mib.
constexpr long long kMaxCardMib = 2 * 1024 * 1024;
// The device's heap is 2275472 bytes; more is for experiments, within reason.
constexpr long long kMinHeapSize = 65536;
// 268435456 bytes; the help text spells out both heap limits as digits and has to be changed along
// with them.
constexpr long long kMaxHeapSize = 256LL * 1024 * 1024;

// The position in this table is the number stored in log_level, so the order matters: "debug" is
// 5. The search for a typed name starts at 1, which keeps "default" from being accepted as a
// value.
constexpr const char* kLevels[] = {"default", "none", "error", "warn", "info", "debug", "trace"};

// The text is a printf format: a literal percent sign has to be doubled, and the exit codes at the
// end have to match the arguments in order. The defaults in it are plain text, so a changed
// default in SimOptions, such as http_port, has to be changed here too.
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
               "                     ok|back|start press|release|click, up click, down click\n"
               "                     (a menu's highlight up/down, as the arrows and the API),\n"
               "                     encoder +1|-1 (+1 is the firmware's Up key, a menu's\n"
               "                     next item below), switch 0..4; \"@MS \" before a line\n"
               "                     delivers it at device time MS of the run, over its boots\n"
               "                     (a line without follows the one before); a file is not\n"
               "                     replayed at a reset\n"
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
               "Up/Down arrows: menu up/down (encoder -1/+1; the same as --input's and the\n"
               "API's \"up\" and \"down\"), 0..4 switch position (Tavo, Status, Off, Apps,\n"
               "Settings). A click is a press and its release 100 ms later.\n"
               "Exit status: 0 end of run, 2 bad options or data folder, 3 card setup failed,\n"
               "%d power off, %d crash, %d+cause reset (%d: a jump to an update stage in SRAM),\n"
               "128+signal when ended by one (130: Ctrl+C, or the window closed).\n",
               kHostExitPowerOff, kHostExitCrash, kHostExitResetBase, kHostExitResetBase + HostResetSramImage);
}

// A decimal count: digits only, within range.
bool number(const char* text, long long* value) {
  // Keeps out the blanks and signs that strtoll would skip, and the empty string, whose first
  // character is the terminator. As a result the value is never negative, and callers can use -1
  // for "not given".
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  // Needed for the range test below, since strtoll sets errno on overflow but leaves it alone on
  // success.
  errno = 0;
  *value = std::strtoll(text, &end, 10);
  // "12x" leaves end at the 'x' and fails. By then *value has already been written, so callers
  // must not use it after a false.
  return *end == 0 && errno == 0;
}

// 24 hex digits: the id's 12 bytes in the order of uid.bin.
bool parse_uid(const char* text, std::string* bytes) {
  // The length is tested as well as the digits, because strspn alone would accept 24 good digits
  // followed by something else.
  if (std::strlen(text) != 24 || std::strspn(text, "0123456789abcdefABCDEF") != 24) return false;
  bytes->clear();
  for (int i = 0; i < 12; ++i) {
    // strtoul needs a terminated string, so each pair of digits is copied out with its own zero:
    // "0a" becomes the byte 10.
    const char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    // The result is raw bytes and may hold zeros, so it has to be read by its size and not as a C
    // string.
    bytes->push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
  }
  return true;
}

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// cJSON's formatted text, as the services' own writers leave their files.
std::string json_text(const cJSON* root) {
  // cJSON_Print hands over a buffer from cJSON's own allocator, so it has to go back through
  // cJSON_free, not delete.
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(root), cJSON_free);
  // cJSON_Print returns null when it fails, and a std::string can't be built from null, so that
  // case becomes empty text.
  return text != nullptr ? text.get() : "";
}

// The Wi-Fi service's settings file for the network, DHCP on IPv4. The
// passphrase goes into the file only: no message shows it.
bool wifi_settings(const std::string& ssid, const std::string& passphrase, std::string* text) {
  // Lengths count bytes, not characters. An empty passphrase is allowed and means an open network;
  // any other has to have 8 to 63 bytes, so one of 7 is refused. The --wifi-network case repeats
  // these limits, and the two should stay equal so that a network offered there can also be joined
  // with --wifi.
  if (ssid.empty() || ssid.size() > 33 || passphrase.size() > 63 || (!passphrase.empty() && passphrase.size() < 8)) {
    return false;
  }
  // The root owns everything added below it, so the credentials and ip pointers are only borrowed
  // and must not be freed on their own.
  JsonPtr root(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddNumberToObject(root.get(), "version", 0);
  cJSON* credentials = cJSON_AddObjectToObject(root.get(), "credentials");
  cJSON_AddStringToObject(credentials, "ssid", ssid.c_str());
  // An open network gets no "psk" entry at all, and the "security" value follows from the same
  // test, so the two can't disagree.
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
  // Blanks fail because the lower bound excludes 0x20. Bytes of 0x80 and up fail whether char is
  // signed or not: as negative numbers they miss the lower bound, as large ones the upper.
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
    // Ten bytes give a key of ten letters, the longest that api_key_valid() accepts, so a change
    // of size has to stay within 4 to 10.
    unsigned char bytes[10] = {};
    FILE* random = std::fopen("/dev/urandom", "rb");
    // A short read counts as failure too, so the key is never made from bytes that are still zero.
    if (random == nullptr || std::fread(bytes, 1, sizeof bytes, random) != sizeof bytes) {
      // fclose must not be given null, and this branch is also reached when the open itself
      // failed.
      if (random != nullptr) std::fclose(random);
      return false;
    }
    std::fclose(random);
    // sizeof counts the terminating zero, hence the - 1, which leaves 62 letters. A byte of 200
    // gives 200 % 62 = 14, the letter 'o'.
    for (unsigned char b : bytes) key.push_back(kLetters[b % (sizeof kLetters - 1)]);
  } else if (value.rfind("key=", 0) == 0 && api_key_valid(value.substr(4))) {
    // The rfind at position 0 matches only a leading "key=". Everything after it is the key,
    // further '=' signs included: "key=abcd" gives "abcd", while "key=abc" is too short and ends
    // in the refusal below.
    mode = 2;
    key = value.substr(4);
  } else {
    return false;
  }
  JsonPtr root(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddNumberToObject(root.get(), "access_mode", mode);
  // A valid key may hold quotes or backslashes; cJSON escapes them when it prints, which pasting
  // the text together by hand would not.
  cJSON_AddStringToObject(root.get(), "access_key", key.c_str());
  *text = json_text(root.get());
  return true;
}

}  // namespace

// The options are tested first, so the terminal is asked about only when none of them has already
// ruled the view out.
bool sim_options_terminal_view(const SimOptions& o) {
  return o.view && !o.window && !o.console_stdio && host_console_terminal_owned(STDOUT_FILENO);
}

// Options are applied in the order given, on top of what the record already holds, so the caller
// passes one with its defaults in place. getopt_long keeps its position in the global optind, so a
// second call in the same process would not start over by itself.
bool sim_options_parse(int argc, char** argv, SimOptions* o) {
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
  // getopt_long sets this only when it matches a long option. It is put back to -1 in each round,
  // so after an unknown option the test on the table row can't use a stale index.
  int index = -1;
  // Six options share the letter 'P', and only the table row tells them apart. This copy outlives
  // the reset of index and gives the 'P' case the option's name.
  int power_index = -1;
  while ((c = getopt_long(argc, argv, "", longs, &index)) != -1) {
    power_index = index;
    // "--data --virtual-time" is a forgotten value, not a folder's name.
    if (index >= 0 && longs[index].has_arg == required_argument && optarg != nullptr && optarg[0] == '-') {
      // Any value with a leading '-' ends up here, also in the --data=-x form and for negative
      // numbers such as "--run-for -5". A folder with such a name has to be given as "./-x".
      std::fprintf(stderr, "tavobar-sim: --%s needs a value, not the option '%s'\n", longs[index].name, optarg);
      return false;
    }
    index = -1;
    switch (c) {
      case 'd': o->data = optarg; break;
      case 'v': o->virtual_time = true; break;
      case 'r': {
        if (!number(optarg, &o->run_for_ms)) {
          std::fprintf(stderr, "tavobar-sim: bad --run-for '%s' (milliseconds of device time, such as 60000)\n",
                       optarg);
          return false;
        }
        break;
      }
      case 'l': {
        // Cleared first so that a good level from an earlier --log-level can't hide an unknown
        // name in this one.
        o->log_level = -1;
        for (int i = 1; i < 7; ++i) {
          if (std::strcmp(optarg, kLevels[i]) == 0) o->log_level = i;
        }
        if (o->log_level < 0) {
          std::fprintf(stderr, "tavobar-sim: unknown log level '%s' (none, error, warn, info, debug or trace)\n",
                       optarg);
          return false;
        }
        break;
      }
      case 'n': o->restart = false; break;
      case 'c': {
        // The index found here is cast to HostCardKind, so the names have to stay in the order of
        // that enum's values, starting at 0.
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
        // number() is tested first, so the range is checked only on a value that was really read.
        // The 2048 MiB limit of sdsc can't be tested yet, since --card may still follow.
        if (!number(optarg, &n) || n < kSimMinCardMib || n > kMaxCardMib) {
          std::fprintf(stderr,
                       "tavobar-sim: bad --card-size '%s' (%lld to %lld MiB: the backup partition alone takes 256)\n",
                       optarg, kSimMinCardMib, kMaxCardMib);
          return false;
        }
        o->card_size_mib = static_cast<uint32_t>(n);
        break;
      }
      case 'H': {
        long long n = 0;
        // Both ends of the range are allowed, and the upper one also fits a 32-bit size_t.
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
      // Only the path is kept here; the tests for it are in sim_options_input_usable(), which the
      // caller has to run separately.
      case 'i': o->input = optarg; break;
      case 'u':
        if (!parse_uid(optarg, &o->uid)) {
          std::fprintf(stderr, "tavobar-sim: bad --uid '%s' (24 hex digits)\n", optarg);
          return false;
        }
        break;
      case 'S': o->snapshot = optarg; break;
      case 'K':
        // Tested here so that a mistyped path ends the parse with a reason. It only shows that the
        // file can be read now, so opening it later still needs its own error handling.
        if (access(optarg, R_OK) != 0) {
          std::fprintf(stderr, "tavobar-sim: cannot read --card-input '%s': %s\n", optarg, std::strerror(errno));
          return false;
        }
        o->card_input = optarg;
        break;
      case 'V': o->view = false; break;
      case 'P':
        // optarg is null for the options without a value, such as --no-usb, so sim_power_option()
        // has to go by the name. Nothing is printed here when it returns false, so the reason has
        // to come from there.
        if (power_index < 0 || !sim_power_option(longs[power_index].name, optarg, &o->power)) return false;
        break;
      case 'A': o->audio_out = optarg; break;
      case 'a': o->audio = true; break;
      case 'L': {
        std::string error;
        if (!parse_room_light(optarg, &o->room_light, &error)) {
          std::fprintf(stderr, "tavobar-sim: bad --room-light: %s\n", error.c_str());
          return false;
        }
        break;
      }
      case kOptHttpPort:
      case kOptConsolePort:
      case kOptIperfPort: {
        // The three ports differ only in the field they fill. number() gives no negative values,
        // so the upper bound is the only one left to test, and 0 passes as "none".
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
        // Splits at the first '=', so a passphrase may contain one but an SSID can't. Without any,
        // eq is npos and substr(0, eq) is the whole text. Both "Cafe" and "Cafe=" give an open
        // network. The security and rssi fields get their final values further down.
        HostCoprocessorWifiNetwork net{text.substr(0, eq), eq == std::string::npos ? "" : text.substr(eq + 1), 0, -50,
                                       6};
        net.security = net.passphrase.empty() ? 0 : 2;  // open or WPA2
        if (net.ssid.empty() || net.ssid.size() > 33 || net.passphrase.size() > 63 ||
            (!net.passphrase.empty() && net.passphrase.size() < 8)) {
          std::fprintf(stderr, "tavobar-sim: bad --wifi-network '%s' (SSID of 1 to 33 bytes, passphrase of 8 to 63)\n",
                       optarg);
          return false;
        }
        // Gives each network its own strength by its place in the list: -40 for the first, -47 for
        // the second, down to -89 for the eighth, and the ninth starts at -40 again. The % 8 keeps
        // the result within an int8_t however many are added.
        net.rssi = static_cast<int8_t>(-40 - 7 * static_cast<int>(o->networks.size() % 8));
        // Repeated options add up, and the first one already makes the list non-empty, so the
        // model's own networks no longer apply.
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
        // Each use works on the same record, so errors=PERCENT and silent can be combined by
        // giving the option twice.
        if (!host_coprocessor_radio_test_parse(optarg, &o->radio_test)) {
          std::fprintf(stderr, "tavobar-sim: unknown --radio-test '%s'\n", optarg);
          return false;
        }
        break;
      case kOptBootloader: {
        // Builds a line in the form that --bootloader-input files use, so both go by one grammar:
        // "install=500" becomes "bootloader install 500".
        std::string line = std::string("bootloader ") + optarg;
        std::replace(line.begin(), line.end(), '=', ' ');
        // The record isn't passed along, so the fault is set outside SimOptions at this moment,
        // even if a later option makes the parse fail.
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
        // Stored before the check so that the message below can name the SSID without the rest of
        // the value. A repeated --wifi replaces the earlier network.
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
        // The message leaves the value out, unlike most others here, because it may hold the key.
        if (!api_access_settings(optarg, &o->api_access)) {
          std::fprintf(stderr, "tavobar-sim: bad --api-access (open, or key=KEY with 4 to 10 printable characters)\n");
          return false;
        }
        break;
      case kOptInternet: o->internet = true; break;
      // Ends the process at once: options after --help are not looked at, but a bad one before it
      // has already failed the parse.
      case 'h': usage(stdout); std::exit(0);
      // getopt has said what it did not know; the list is one option away.
      default: std::fprintf(stderr, "tavobar-sim: --help lists the options\n"); return false;
    }
  }
  // A size that was not given is still 0 and passes, so this concerns only an explicit
  // --card-size.
  if (o->card == HostCardSdsc && o->card_size_mib > 2048) {
    std::fprintf(stderr, "tavobar-sim: a standard-capacity card holds at most 2048 MiB\n");
    return false;
  }
  // Tests the finished settings texts, which are filled only by --wifi and --api-access, so it
  // works whichever side of --card they stood on.
  if (o->card == HostCardNone && (!o->wifi_settings.empty() || !o->api_access.empty())) {
    std::fprintf(stderr, "tavobar-sim: --wifi and --api-access need a card to keep the settings on\n");
    return false;
  }
  if (o->window && !o->view) {
    std::fprintf(stderr, "tavobar-sim: --window and --no-view: choose one\n");
    return false;
  }
  // glibc's getopt_long normally moves words that are not options to the end, so optind now points
  // at the first of them. With "foo --audio", audio is still set and the parse then fails on
  // "foo".
  if (optind != argc) {
    std::fprintf(stderr, "tavobar-sim: unexpected argument '%s' (--help lists the options)\n", argv[optind]);
    return false;
  }
  // Comes last because the power settings can be judged together only once all of their options
  // have been read.
  return sim_power_check(o->power);
}

bool sim_options_input_usable(const std::string& path) {
  struct stat st {};
  // If stat fails, access is not called, so errno still belongs to the call that failed when the
  // message is printed. Neither call opens the path, so a named pipe without a writer doesn't
  // block here.
  if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "tavobar-sim: cannot read --input '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // A readable directory or a terminal device gets through the tests above and is refused here.
  // stat follows symbolic links, so a link to a file or pipe is accepted.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "tavobar-sim: --input '%s' is not a file or named pipe\n", path.c_str());
    return false;
  }
  return true;
}
