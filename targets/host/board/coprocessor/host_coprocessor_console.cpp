// Channel 4: the co-processor's console. Each frame is a status byte (bits
// 7-6 the type: 0 Spawn, 1 Disconnect, 2 Data; bits 5-0 the payload length,
// 0..63) and its payload. A Spawn starts a session with the prompt; typed
// bytes are echoed and a line end (CR, LF or CR LF) runs the line; a Disconnect ends
// the session without an answer. "exit" ends the session from this side with
// a Disconnect, the way out of the console for its user. The console never
// spawns by itself.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "board/coprocessor/host_coprocessor_ble.h"
#include "board/coprocessor/host_coprocessor_bootloader.h"
#include "board/coprocessor/host_coprocessor_channels.h"
#include "board/coprocessor/host_coprocessor_matter.h"
#include "board/coprocessor/host_coprocessor_radio_test.h"

namespace {

constexpr uint8_t kChannel = 4;
enum : uint8_t { kSpawn = 0, kDisconnect = 1, kData = 2 };
constexpr size_t kMaxPayload = 63;
constexpr size_t kMaxLine = 128;  // longer input is not taken (nor echoed)
constexpr std::string_view kPrompt = "\r\n917>: ";

struct Console {
  bool session = false;
  std::string line;
  bool after_cr = false;  // an LF next is the rest of a CR LF (it may come in a later frame)
};
Console console;

void reset() {
  console = Console{};
  host_coprocessor_radio_test_attach();
}

void end_session() {
  console = Console{};
  host_coprocessor_radio_test_reset();
}

void send_text(std::string_view text) {
  while (!text.empty()) {
    const size_t n = std::min(text.size(), kMaxPayload);
    uint8_t frame[1 + kMaxPayload];
    frame[0] = static_cast<uint8_t>(kData << 6 | n);
    std::copy_n(text.begin(), n, frame + 1);
    host_coprocessor_send(kChannel, std::span(frame, 1 + n));
    text.remove_prefix(n);
  }
}

std::string run_help(std::string_view) {
  return "Commands:\r\n"
         "  help         this list\r\n"
         "  device_info  the co-processor's identity\r\n"
         "  version      the firmware version\r\n"
         "  matter       a Matter controller: status, switch on|off, pair [fail]\r\n"
         "  ble          a phone: status, read SERVICE CHAR, write SERVICE CHAR TEXT\r\n"
         "  ble_per_test the Bluetooth packet-error-rate test\r\n"
         "  wifi_rf_test the Wi-Fi RF test\r\n"
         "  exit         end this console session\r\n";
}

std::string run_device_info(std::string_view) {
  const HostCoprocessorConfig& config = host_coprocessor_config();
  return "firmware_version: " + host_coprocessor_running_version() + "\r\nmac_address: " + config.mac_address + "\r\n";
}

std::string run_version(std::string_view) { return host_coprocessor_running_version() + "\r\n"; }

std::string run_ble_per_test(std::string_view) { return host_coprocessor_radio_test_enter("ble_per_test"); }
std::string run_wifi_rf_test(std::string_view) { return host_coprocessor_radio_test_enter("wifi_rf_test"); }

struct Command {
  std::string_view name;
  std::string (*run)(std::string_view args);
};
constexpr Command kCommands[] = {
    {"help", run_help},
    {"device_info", run_device_info},
    {"version", run_version},
    {"matter", host_coprocessor_matter_console},
    {"ble", host_coprocessor_ble_console},
    {"ble_per_test", run_ble_per_test},
    {"wifi_rf_test", run_wifi_rf_test},
};

std::string run_line(std::string_view line) {
  host_coprocessor_console_keep_line(line);
  if (host_coprocessor_radio_test_active()) return "\n" + host_coprocessor_radio_test_line(line);
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return "";
  line.remove_prefix(start);
  const size_t end = line.find(' ');
  const std::string_view name = line.substr(0, end);
  const std::string_view args = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
  for (const Command& command : kCommands) {
    if (command.name == name) return "\n" + command.run(args);
  }
  return "\nUnknown command: " + std::string(name) + "\r\n";
}

bool is_exit(std::string_view line) {
  const size_t start = line.find_first_not_of(' ');
  const size_t end = line.find_last_not_of(' ');
  return start != std::string_view::npos && line.substr(start, end - start + 1) == "exit";
}

void type(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t c : bytes) {
    // LF, CR and CR LF each end one line.
    const bool lf_of_cr = console.after_cr && c == '\n';
    console.after_cr = c == '\r';
    if (lf_of_cr) continue;
    if (c == '\n') c = '\r';
    // A test application takes its own "exit".
    if (c == '\r' && !host_coprocessor_radio_test_active() && is_exit(console.line)) {
      send_text(out + "\r\n");
      const uint8_t frame[1] = {static_cast<uint8_t>(kDisconnect << 6)};
      host_coprocessor_send(kChannel, std::span(frame, 1));
      end_session();
      return;  // what follows was typed to a closed session
    }
    if (c == '\r') {
      out += '\r';
      out += run_line(console.line);
      // A test application answers in lines of its own, without a prompt.
      if (!host_coprocessor_radio_test_active()) out += kPrompt;
      console.line.clear();
    } else if (c == 0x7F || c == '\b') {
      if (!console.line.empty()) {
        console.line.pop_back();
        out += "\b \b";
      }
    } else if (c >= 0x20 && c < 0x7F && console.line.size() < kMaxLine) {
      console.line += static_cast<char>(c);
      out += static_cast<char>(c);
    }
    // Other control bytes are not part of a command.
  }
  host_coprocessor_radio_test_set_typing(!console.line.empty());
  send_text(out);
}

void receive(std::span<const uint8_t> data) {
  if (data.empty()) return;
  const uint8_t type_bits = data[0] >> 6;
  const size_t length = data[0] & 0x3F;
  if (data.size() != length + 1 || (type_bits != kData && length != 0)) {
    if (host_coprocessor_config().verbose)
      std::fprintf(stderr, "coprocessor: console frame dropped (size %zu)\n", data.size());
    return;
  }
  switch (type_bits) {
    case kSpawn:
      end_session();
      console.session = true;
      console.line.clear();
      send_text(kPrompt);
      break;
    case kDisconnect: end_session(); break;
    case kData:
      if (console.session) type(data.subspan(1));
      break;
    default: break;
  }
}

}  // namespace

const HostCoprocessorChannelOps host_coprocessor_console_ops{reset, receive};

bool host_coprocessor_console_session() { return console.session; }
