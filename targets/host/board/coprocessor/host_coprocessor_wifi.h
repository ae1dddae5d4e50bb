// The co-processor's Wi-Fi side: link channel 1 answers the device's
// requests (scan, join, leave, information, hardware address) from a list
// of simulated networks, and channel 2 carries the device's Ethernet frames
// to an access point behind which the distribution's libslirp plays the
// network: DHCP (the device gets 10.0.2.15) and NAT to this computer's
// loopback (10.0.2.2), with host ports on 127.0.0.1 forwarded to the
// device. The access point also serves time on 10.0.2.2 port 123
// (host_net_time_server.h), and a measurement peer on 10.0.2.50
// takes UDP to its port 5000 (host_net_udp_sink.h). Its gate
// (host_net_gate.h) keeps the network on this computer: the name
// server 10.0.2.3 knows no name, other addresses are refused; a network
// configured with `internet` passes everything to slirp, whose NAT then
// reaches the computer's network and its resolver.
//
// How it works. Requests are answered some milliseconds of device time
// later, one response each. A join needs the network's SSID, its security
// and, unless it is open, its passphrase; only while joined do frames pass
// to slirp and back. Slirp runs on the kernel's clock: its clock is device
// time, its timers are clock entries, and every call into it is made with
// the model locked (a frame from the device, a timer, or a service run).
// Its host sockets are real: in virtual time a watcher thread polls them,
// and when one is ready it holds the virtual clock and hands a service run
// to the model at the current device time, so virtual time does not run
// ahead of data that has already arrived from the host. In real time slirp
// runs its own loop on one host thread instead, waiting on its sockets and
// on the device's frames; what it sends the device goes in by a clock entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr const char* kHostCoprocessorWifiDeviceAddress = "10.0.2.15";
constexpr const char* kHostCoprocessorWifiHostAddress = "10.0.2.2";

struct HostCoprocessorWifiNetwork {
  std::string ssid;        // at most 33 bytes
  std::string passphrase;  // empty for an open network
  uint8_t security;        // the device's WifiSecurityMode numbers (0 open, 2 WPA2, ...)
  int8_t rssi;             // dBm
  uint16_t channel;
};

struct HostCoprocessorWifiForward {
  uint16_t host_port;  // on 127.0.0.1
  uint16_t device_port;
};

struct HostCoprocessorWifiConfig {
  std::vector<HostCoprocessorWifiNetwork> networks;
  std::vector<HostCoprocessorWifiForward> forwards;
  bool dhcp = true;  // false: an access point without a DHCP server
  // What DHCP leases the device, and where the forwards go; the
  // measurement peer (host_net_udp_sink.h) is absent while the device holds it.
  std::string device_address = kHostCoprocessorWifiDeviceAddress;
  // true: no gate, the device reaches the computer's network (--internet).
  bool internet = false;
};

// Three networks ("Tavobar Sim" WPA2 with passphrase "tavobar-sim", "Cafe"
// open, "Neighbours" WPA3) and no forwards.
HostCoprocessorWifiConfig host_coprocessor_wifi_default_config();
// Takes effect at the next attach (the simulator and tests set it first).
void host_coprocessor_wifi_configure(const HostCoprocessorWifiConfig& config);

struct HostCoprocessorWifiState {
  bool joined;
  std::string ssid;       // of the network joined
  uint32_t joins;         // successful
  uint32_t failed_joins;  // unknown network, wrong security or passphrase
  uint32_t frames_to_device;
  uint32_t frames_from_device;
  // IPv4 packets to the measurement peer's address that went on to slirp,
  // and so out of a host socket to this computer's own network.
  uint32_t peer_packets_to_host;
  // Frames the gate kept from slirp (they would have left this computer),
  // and name queries its name server answered (it finds no name).
  uint32_t frames_refused;
  uint32_t names_not_found;
  // Forwards that could not be bound (port in use), as "127.0.0.1:8080".
  std::vector<std::string> failed_forwards;
};
HostCoprocessorWifiState host_coprocessor_wifi_state();

// For tests: any bytes as one frame of channel 1 (a broken co-processor),
// and no answers to requests from now on.
void host_coprocessor_wifi_send_raw(std::span<const uint8_t> data);
void host_coprocessor_wifi_set_silent(bool silent);
