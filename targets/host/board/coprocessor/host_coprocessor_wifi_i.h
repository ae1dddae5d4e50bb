// Shared by the Wi-Fi side's three parts: the channels' protocol
// (host_coprocessor_wifi.cpp), the access point's thread with slirp
// (host_coprocessor_wifi_ap.cpp) and the watcher of slirp's host sockets
// (host_coprocessor_wifi_watcher.cpp). Not for use outside them.
#pragma once

#include <slirp/libslirp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "board/coprocessor/host_coprocessor_wifi.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"

namespace host_coprocessor_wifi_detail {

constexpr uint8_t kDataChannel = 2;
constexpr size_t kResponseSize = 1016;
constexpr size_t kFrameMin = 14;
constexpr size_t kFrameMax = 1019;
constexpr size_t kMtu = kFrameMax - 14;
constexpr uint64_t kMs = 1'000'000;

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
  uint32_t peer_to_host = 0;
  uint32_t refused = 0;
  uint32_t names_answered = 0;
  bool silent = false;
  std::deque<Response> answers;
  std::vector<std::string> failed_forwards;
  Slirp* slirp = nullptr;
  KernelInputSource source{};  // held while host data that has arrived goes in
  KernelInputSource pace{};    // held between the pacer's steps
  // Held while slirp waits to write to a host socket (a connect under way):
  // on this computer's loopback the answer, a refusal included, comes at
  // once in host time, so it lands at the same device time in every run.
  KernelInputSource connect{};
  size_t listeners = 0;      // forwards bound: sockets that are always there
  uint64_t timer_at_ns = 0;  // the pending slirp poll entry, 0: none
  bool live = false;         // real time: slirp's loop runs on the access point's thread
};
extern Wifi wifi;

using Lock = std::lock_guard<HostChipMutex>;

void warn(const char* text);

// The access point (host_coprocessor_wifi_ap.cpp), model locked: slirp
// started for the configuration in `wifi` and stopped, a call into slirp on
// its thread, and a frame of the device's for the network.
void start_network();
void stop_network();
void run_on_ap(std::function<void()> job);
void network_input(std::span<const uint8_t> frame);

// The watcher (host_coprocessor_wifi_watcher.cpp): slirp's descriptors
// and next poll brought up to date after a call into it (model locked),
// the watcher woken, started and stopped, and slirp's descriptors as poll's.
void refresh();
void wake_watcher();
void start_watcher();
void stop_watcher();
int add_poll(int fd, int events, void* opaque);
int get_revents(int idx, void* opaque);

}  // namespace host_coprocessor_wifi_detail
