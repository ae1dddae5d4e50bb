// The co-processor's Wi-Fi side: link channel 1 answers the device's
// requests (scan, join, leave, information, hardware address) from a list
// of simulated networks, and channel 2 carries the device's Ethernet frames
// to an access point with the simulated network behind it
// (net/host_net_ap.h): DHCP (the device gets 10.0.2.15), NAT to this
// computer's loopback (10.0.2.2) with host ports on 127.0.0.1 forwarded to
// the device, the access point's time server and measurement peer, and its
// gate, which keeps the network on this computer unless the configuration
// has `internet`.
//
// How it works. Requests are answered some milliseconds of device time
// later, one response each. A join needs the network's SSID, its security
// and, unless it is open, its passphrase; only while joined do frames pass
// to the network and back. Each attach starts the network afresh with this
// side's configuration; the network hands its frames for the device back
// through a table of calls, with the model locked, and keeps the counters
// of what it did with the device's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/host_net_ap.h"

constexpr const char* kHostCoprocessorWifiDeviceAddress = "10.0.2.15";
constexpr const char* kHostCoprocessorWifiHostAddress = kHostNetApHostAddress;

struct HostCoprocessorWifiNetwork {
  std::string ssid;        // at most 33 bytes
  std::string passphrase;  // empty for an open network
  uint8_t security;        // the device's WifiSecurityMode numbers (0 open, 2 WPA2, ...)
  int8_t rssi;             // dBm
  uint16_t channel;
};

using HostCoprocessorWifiForward = HostNetApForward;  // a host port on 127.0.0.1 to the device's

struct HostCoprocessorWifiConfig {
  std::vector<HostCoprocessorWifiNetwork> networks;
  std::vector<HostCoprocessorWifiForward> forwards;
  bool dhcp = true;  // false: an access point without a DHCP server
  // What DHCP leases the device, and where the forwards go; the
  // measurement peer (host_net_udp_sink.h) is absent while the device holds it.
  std::string device_address = kHostCoprocessorWifiDeviceAddress;
  // true: no gate, the device reaches the computer's network (--internet).
  bool internet = false;
  // What a client of a forwarded port gets told while the device is off the
  // network (net/host_net_standin.h).
  std::string off_network_note = "the device has not joined Wi-Fi.";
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
