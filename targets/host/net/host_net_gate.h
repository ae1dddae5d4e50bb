// The access point's gate: what of the device's traffic goes on to slirp's
// NAT, and so to host sockets. By default the simulated network reaches this
// computer only: the device gets 10.0.2.2 (the computer's loopback, through
// slirp), DHCP, and the simulated peers the access point answers before the
// gate (the time server, the .50 peer); its name server 10.0.2.3 is the
// gate's own and finds no name ("not found"), so no query ever goes to the
// computer's resolver; every other packet is refused (dropped, counted).
// With the simulator's --internet the access point passes every frame to
// slirp and the device is on the computer's network, its resolver included.
//
// Why a gate and not slirp's restricted mode: restricted, slirp lets the
// device open no connection to 10.0.2.2 (only its guest forwards), which the
// broker, the fetch servers and every test peer on this computer need.
//
// How it works. The access point (host_net_ap.h) shows it each Ethernet
// frame from the device that no peer took. ARP passes (slirp answers for its own addresses only).
// IPv4 passes to 10.0.2.2 and as DHCP (UDP to port 67, broadcast); a whole
// DNS query over UDP to 10.0.2.3:53 (valid checksums) gets a reply frame
// back: "name error" (NXDOMAIN) with the question, "not implemented" for
// another opcode, "format error" for a query it cannot read. Anything else,
// IPv6 and other addresses on the subnet included, is refused.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

constexpr std::array<uint8_t, 4> kHostGateNameServerAddress = {10, 0, 2, 3};
constexpr uint16_t kHostGateNameServerPort = 53;

enum class HostNetGateVerdict : uint8_t {
  Pass,      // on to slirp
  Answered,  // the gate's name server answered it: `reply` goes back to the device
  Refused,   // it would have left this computer (or slirp would drop it): dropped
};

struct HostNetGateResult {
  HostNetGateVerdict verdict;
  std::vector<uint8_t> reply;  // Answered: a whole Ethernet frame to the sender
};

// The gate's verdict on `frame` (Ethernet, from the device).
HostNetGateResult host_net_gate_check(std::span<const uint8_t> frame);
