// Channels 1 and 2: the co-processor's Wi-Fi side (host_coprocessor_wifi.h).
#include "board/coprocessor/host_coprocessor_wifi.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "board/coprocessor/host_coprocessor_channels.h"
#include "board/coprocessor/host_coprocessor_frame.h"
#include "kernel/kernel_controller.h"
#include "net/host_net_ap.h"
#include "soc/host_chip.h"

namespace {

constexpr uint8_t kControlChannel = 1;
constexpr uint8_t kDataChannel = 2;
// The fields join() reads: the request code in byte 0, the SSID in bytes 4 to 37, the passphrase
// in 38 to 101 and the security in 102.
constexpr size_t kRequestSize = 168;
constexpr size_t kSsidField = 34;
constexpr size_t kPassphraseField = 64;
constexpr size_t kScanMax = 28;
constexpr size_t kScanEntry = 36;
constexpr size_t kResponseSize = 1016;
// Frames on channel 2: an Ethernet header at the least, the link's frame at most.
constexpr size_t kFrameMin = 14;
constexpr size_t kFrameMax = kHostCoprocessorFrameDataSize;
constexpr uint64_t kMs = 1'000'000;
// How long the radio takes, in device time.
constexpr uint64_t kAnswerNs = 5 * kMs;
constexpr uint64_t kScanNs = 50 * kMs;
constexpr uint64_t kJoinNs = 100 * kMs;

struct Response {
  uint64_t at_ns;
  std::array<uint8_t, kResponseSize> bytes;
};

struct Wifi {
  HostCoprocessorWifiConfig config = host_coprocessor_wifi_default_config();
  int joined = -1;  // index into config.networks
  uint32_t joins = 0;
  uint32_t failed_joins = 0;
  uint32_t to_device = 0;
  uint32_t from_device = 0;
  bool silent = false;
  // Due times never go down from front to back, and each entry has one posted answer_next() call.
  std::deque<Response> answers;
};
Wifi wifi;

using Lock = std::lock_guard<HostChipMutex>;

void warn(const char* text) {
  if (host_coprocessor_config().verbose) std::fprintf(stderr, "coprocessor: Wi-Fi: %s\n", text);
}

enum : uint8_t { kScan = 0, kConnect = 1, kDisconnect = 2, kGetInfo = 3, kGetHwAddress = 4 };
enum : uint8_t { kOk = 0, kError = 1, kNotFound = 6, kNotValid = 7 };

// Kept apart from wifi.config so that a new configuration cannot change the network list under
// wifi.joined, which is an index into it; reset() copies it over.
HostCoprocessorWifiConfig next_config = host_coprocessor_wifi_default_config();

// ---- Channel 1 -------------------------------------------------------------

std::string field_text(std::span<const uint8_t> field) {
  // A field with no zero byte is taken whole, so the text never runs into the next field.
  const auto end = std::find(field.begin(), field.end(), 0);
  return std::string(field.begin(), end);
}

void put_text(std::array<uint8_t, kResponseSize>& r, size_t at, const std::string& text, size_t field) {
  // Copies at most field - 1 bytes and writes no terminator: the record must be zeroed beforehand.
  // A 40-byte SSID in the 34-byte field is cut to 33, and byte 34 stays zero.
  std::copy_n(text.begin(), std::min(text.size(), field - 1), r.begin() + at);
}

void put_bssid(std::array<uint8_t, kResponseSize>& r, size_t at, int index) {
  // The last byte tells the networks apart: index 2 gives 0E:7A:0B:00:00:03.
  const uint8_t bssid[6] = {0x0E, 0x7A, 0x0B, 0x00, 0x00, static_cast<uint8_t>(index + 1)};
  std::copy_n(bssid, 6, r.begin() + at);
}

uint8_t join(std::span<const uint8_t> request) {
  const std::string ssid = field_text(request.subspan(4, kSsidField));
  const std::string passphrase = field_text(request.subspan(38, kPassphraseField));
  const uint8_t security = request[102];
  const auto& networks = wifi.config.networks;
  // With the same SSID listed twice, the first entry is the one checked.
  const auto it = std::find_if(networks.begin(), networks.end(), [&](const auto& n) { return n.ssid == ssid; });
  if (it == networks.end()) {
    ++wifi.failed_joins;
    return kNotFound;
  }
  // The radio's own check of the four-way handshake: the passphrase and
  // the security it goes with.
  if (security != it->security || (it->security != 0 && passphrase != it->passphrase)) {
    ++wifi.failed_joins;
    return kError;
  }
  // The association holds from here, while the device reads of it only when the answer goes out
  // kJoinNs later. A failed attempt returns before this line and leaves wifi.joined as it was.
  wifi.joined = static_cast<int>(it - networks.begin());
  ++wifi.joins;
  host_net_ap_set_joined(true);
  return kOk;
}

void answer_next(uint64_t) {
  if (wifi.answers.empty()) return;
  // A copy, because pop_front() destroys the element and its bytes are still to be sent.
  const Response r = wifi.answers.front();
  wifi.answers.pop_front();
  host_coprocessor_send(kControlChannel, r.bytes);
}

void receive_request(std::span<const uint8_t> data) {
  if (data.size() != kRequestSize) {
    warn("request of another size than 168 bytes dropped");
    return;
  }
  // Tested before the switch, so a request met with silence has no effect either: no join, no
  // count.
  if (wifi.silent) return;
  // The zeroing matters: put_text() relies on it for terminators, and fields a case leaves alone
  // go out as zero.
  Response r{};
  auto& b = r.bytes;
  b[0] = data[0];
  b[1] = kOk;
  uint64_t delay = kAnswerNs;
  switch (data[0]) {
    case kScan: {
      const size_t n = std::min(wifi.config.networks.size(), kScanMax);
      for (size_t i = 0; i < n; ++i) {
        const auto& net = wifi.config.networks[i];
        // Entry 0 starts at byte 4 and entry 27 at 976, so a full list ends at 1012, just where
        // the count goes.
        const size_t at = 4 + i * kScanEntry;
        put_text(b, at, net.ssid, kSsidField);
        b[at + 34] = net.security;
        // The sign survives as two's complement: -42 goes out as 214.
        b[at + 35] = static_cast<uint8_t>(net.rssi);
      }
      // The radio reports all it heard; the record holds 28.
      b[1012] = static_cast<uint8_t>(std::min<size_t>(wifi.config.networks.size(), 255));
      delay = kScanNs;
      break;
    }
    case kConnect:
      b[1] = join(data);
      delay = kJoinNs;
      break;
    case kDisconnect:
      wifi.joined = -1;
      host_net_ap_set_joined(false);
      break;
    case kGetInfo:
      // While not joined the answer is still kOk, with the record left zero; byte 116 tells the
      // two cases apart.
      if (wifi.joined >= 0) {
        const auto& net = wifi.config.networks[wifi.joined];
        put_text(b, 4, net.ssid, kSsidField);
        put_bssid(b, 38, wifi.joined);
        // Widened first, so that the sign fills all four bytes of the field.
        const int32_t rssi = net.rssi;
        std::memcpy(&b[44], &rssi, 4);
        std::memcpy(&b[48], &net.channel, 2);
        b[50] = net.security;
        b[116] = 1;
      }
      break;
    case kGetHwAddress: {
      unsigned m[6] = {};
      // Fewer than six parsed parts turn the answer into kError, with the address bytes left zero.
      if (std::sscanf(host_coprocessor_config().mac_address, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4],
                      &m[5]) != 6) {
        b[1] = kError;
        break;
      }
      for (int i = 0; i < 6; ++i) b[4 + i] = static_cast<uint8_t>(m[i]);
      break;
    }
    default: b[1] = kNotValid; break;
  }
  // One after the other, in the order asked.
  r.at_ns = std::max(kernel_clock_now_ns() + delay, wifi.answers.empty() ? 0 : wifi.answers.back().at_ns);
  wifi.answers.push_back(r);
  host_coprocessor_post(r.at_ns, answer_next, 0);
}

// ---- Channel 2 -------------------------------------------------------------

// The network's frames go out only while the device is on the air.
void to_device(std::span<const uint8_t> frame) {
  if (wifi.joined < 0) return;
  ++wifi.to_device;
  host_coprocessor_send(kDataChannel, frame);
}

const HostNetApOps kNetworkOps{to_device, host_coprocessor_post, warn};

void receive_frame(std::span<const uint8_t> data) {
  if (wifi.joined < 0 || !host_net_ap_up()) return;  // not associated: nobody hears it
  // 14 bytes are two 6-byte addresses and the 2-byte type; a frame of exactly that size passes.
  if (data.size() < kFrameMin) {
    warn("runt frame dropped");
    return;
  }
  ++wifi.from_device;
  host_net_ap_input(data);
}

// The order matters: the network stops before the state its calls use is replaced, next_config
// goes in after Wifi{} has filled in the defaults, and the start comes last because it reads
// wifi.config.
void reset() {
  host_net_ap_stop();
  wifi = Wifi{};
  wifi.config = next_config;
  const HostNetApConfig network{wifi.config.forwards, wifi.config.dhcp, wifi.config.device_address,
                                wifi.config.internet, kFrameMax,        wifi.config.off_network_note};
  host_net_ap_start(network, &kNetworkOps);
}

// Channel 2 keeps nothing of its own; reset() of channel 1 clears the state they share.
void reset_data() {}

}  // namespace

const HostCoprocessorChannelOps host_coprocessor_wifi_ops{reset, receive_request};
const HostCoprocessorChannelOps host_coprocessor_wifi_data_ops{reset_data, receive_frame};

HostCoprocessorWifiConfig host_coprocessor_wifi_default_config() {
  HostCoprocessorWifiConfig config;
  config.networks = {
      {"Tavobar Sim", "tavobar-sim", 2, -42, 6},
      {"Cafe", "", 0, -67, 11},
      {"Neighbours", "not-yours-2024", 5, -80, 1},
  };
  return config;
}

void host_coprocessor_wifi_configure(const HostCoprocessorWifiConfig& config) {
  Lock lock(host_chip_model_mutex());
  next_config = config;
}

HostCoprocessorWifiState host_coprocessor_wifi_state() {
  Lock lock(host_chip_model_mutex());
  HostCoprocessorWifiState s{};
  s.joined = wifi.joined >= 0;
  // Read only when joined, since -1 is no index; otherwise the SSID stays empty.
  if (s.joined) s.ssid = wifi.config.networks[wifi.joined].ssid;
  s.joins = wifi.joins;
  s.failed_joins = wifi.failed_joins;
  s.frames_to_device = wifi.to_device;
  s.frames_from_device = wifi.from_device;
  HostNetApCounters network = host_net_ap_counters();
  s.peer_packets_to_host = network.peer_to_host;
  s.frames_refused = network.refused;
  s.names_not_found = network.names_answered;
  s.failed_forwards = std::move(network.failed_forwards);
  return s;
}

// Goes past the answer queue, so these bytes can overtake answers still waiting for their time.
void host_coprocessor_wifi_send_raw(std::span<const uint8_t> data) {
  Lock lock(host_chip_model_mutex());
  host_coprocessor_send(kControlChannel, data);
}

// Answers already queued still go out, and the next reset() turns answering on again.
void host_coprocessor_wifi_set_silent(bool silent) {
  Lock lock(host_chip_model_mutex());
  wifi.silent = silent;
}
