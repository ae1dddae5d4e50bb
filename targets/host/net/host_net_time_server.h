// The simulated access point's time server: like many home routers it
// answers SNTP on its gateway address (10.0.2.2, UDP port 123) from its own
// clock, here the host's real clock. It exists because the simulated
// network reaches no internet by default (host_net_gate.h), nor
// does CI: a public NTP server's name never resolves there, and a running
// simulator's clock would never be set from the network.
//
// How it works. The access point (host_net_ap.h) shows it every Ethernet
// frame from the device before slirp sees it. A frame that is a plain client request
// (IPv4 without options or fragments, valid checksums, UDP to 10.0.2.2:123,
// 48 bytes or more of SNTP version 3 or 4 in client mode) is answered here
// with a whole Ethernet frame back to the device and never reaches slirp;
// every other frame is left to slirp as before. The answer is a stratum 2
// server reply: originate is the request's transmit time, receive and
// transmit are the host's clock in NTP form (seconds since 1900 modulo the
// era, with the fraction).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

constexpr uint16_t kHostTimeServerPort = 123;
constexpr uint8_t kHostTimeServerStratum = 2;

// The host's real clock (CLOCK_REALTIME), in ns since 1970-01-01 UTC.
uint64_t host_net_time_server_now_ns();

// The reply frame to `frame` with the server's clock at `unix_ns`, or
// nothing when `frame` is not a request this server answers.
std::optional<std::vector<uint8_t>> host_net_time_server_answer(std::span<const uint8_t> frame, uint64_t unix_ns);
