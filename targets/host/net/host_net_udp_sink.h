// The simulated network's measurement peer: a host at the subnet's .50
// address (10.0.2.50) that answers ARP for its address and soaks up the UDP
// datagrams sent to its port 5000, counting them: how many, their payload
// bytes, and how many ran 0, 1, ... 254, 0, 1, ... as the Wi-Fi transmit
// test fills them. It lets the device's radio tests run at full rate with
// nothing leaving this computer: every frame for the peer ends here.
//
// How it works. The access point (host_net_ap.h) shows it every Ethernet
// frame from the device before the network (slirp) sees it, as it does the
// time server.
// An ARP request for the peer's address gets a reply frame back; an IPv4
// packet to the peer is taken whatever it is, and counted when it is a
// whole datagram (valid checksums, no fragment) to port 5000. The peer is
// absent while the device itself holds the address.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

constexpr uint16_t kHostUdpSinkPort = 5000;
constexpr std::array<uint8_t, 4> kHostUdpSinkAddress = {10, 0, 2, 50};
constexpr std::array<uint8_t, 6> kHostUdpSinkHardwareAddress = {0x0E, 0x7A, 0x0B, 0x00, 0x00, 0x50};

struct HostNetUdpSinkCounts {
  uint64_t datagrams;  // to port 5000
  uint64_t bytes;      // their payloads
  uint64_t patterned;  // of them, payloads that run 0, 1, ... 254, 0, 1, ...
  uint32_t last_size;  // the last one's payload
  uint64_t dropped;    // other packets to the peer
  uint32_t arp_replies;
};

struct HostNetUdpSinkVerdict {
  bool taken;                  // for the peer: it goes no further
  std::vector<uint8_t> reply;  // a frame back to the sender, or empty
};

// What the peer makes of `frame` (Ethernet, from the device); `counts`
// takes what it counted.
HostNetUdpSinkVerdict host_net_udp_sink_take(std::span<const uint8_t> frame, HostNetUdpSinkCounts& counts);
// Whether `frame` is an IPv4 packet to the peer's address.
bool host_net_udp_sink_is_for_peer(std::span<const uint8_t> frame);

// The network's peer (the access point calls these; any thread may read).
// Reset at each start of the network; absent while the device holds the
// peer's address.
void host_net_udp_sink_reset(bool present);
// Nothing taken while absent.
HostNetUdpSinkVerdict host_net_udp_sink_receive(std::span<const uint8_t> frame);
HostNetUdpSinkCounts host_net_udp_sink_read();
