// The simulated network behind the co-processor's access point: the
// distribution's libslirp plays it, with DHCP (the device gets 10.0.2.15)
// and NAT to this computer's loopback (10.0.2.2), and host ports on
// 127.0.0.1 forwarded to the device. Before slirp sees a frame of the
// device's, the access point's own servers and peers look at it: the time
// server on 10.0.2.2 port 123 (host_net_time_server.h), the measurement peer
// on 10.0.2.50 (host_net_udp_sink.h) and the gate (host_net_gate.h), which
// keeps the network on this computer unless the configuration asks for the
// internet.
//
// The co-processor's Wi-Fi model owns the radio: it starts the network at
// each attach with a configuration and a table of calls back, hands it the
// frames the device sends while joined, and gets the network's frames for
// the device through the table (it drops them while off the air).
//
// How it works. Slirp runs on the kernel's clock: its clock is device time,
// its timers are clock entries, and every call into it is made with the
// model locked (host_chip_model_mutex: a frame from the device, a timer, or
// a service run). Its host sockets are real: in virtual time a watcher
// thread polls them, and when one is ready it holds the virtual clock and
// hands a service run to the model at the current device time, so virtual
// time does not run ahead of data that has already arrived from the host.
// In real time slirp runs its own loop on one host thread instead, waiting
// on its sockets and on the device's frames; what it sends the device goes
// in by a clock entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr const char* kHostNetApHostAddress = "10.0.2.2";

struct HostNetApForward {
  uint16_t host_port;  // on 127.0.0.1
  uint16_t device_port;
};

struct HostNetApConfig {
  std::vector<HostNetApForward> forwards;
  bool dhcp;                   // false: no DHCP server
  std::string device_address;  // what DHCP leases, where the forwards go
  bool internet;               // true: no gate
  size_t frame_max;            // the longest frame the radio's link carries
  // What a client of a forwarded port is told while the device is off the
  // network (host_net_standin.h).
  std::string off_network_note;
};

// The co-processor's side, called with the model locked unless said.
struct HostNetApOps {
  // A frame of the network's for the device.
  void (*to_device)(std::span<const uint8_t> frame);
  // Runs `work` with the model locked at `at_ns` on the kernel's clock, as
  // the co-processor's own work (its attach drops what is left); any thread.
  void (*post)(uint64_t at_ns, void (*work)(uint64_t arg), uint64_t arg);
  // A note for whoever watches the co-processor; any thread.
  void (*warn)(const char* text);
};

struct HostNetApCounters {
  // IPv4 packets to the measurement peer's address that went on to slirp.
  uint32_t peer_to_host;
  // Frames the gate kept from slirp, and name queries it answered.
  uint32_t refused;
  uint32_t names_answered;
  // Forwards that could not be bound, as "127.0.0.1:8080".
  std::vector<std::string> failed_forwards;
};

// Model locked. Start follows a stop (or nothing) and begins with fresh
// counters; `ops` must outlive the network.
void host_net_ap_start(const HostNetApConfig& config, const HostNetApOps* ops);
void host_net_ap_stop();
// False when the start failed: no network behind the access point.
bool host_net_ap_up();
// The device has joined (or left) the network: the forwarded ports go to
// it, or to this computer's note that it is off the network.
void host_net_ap_set_joined(bool joined);
// A frame of the device's (at least an Ethernet header long).
void host_net_ap_input(std::span<const uint8_t> frame);
HostNetApCounters host_net_ap_counters();
