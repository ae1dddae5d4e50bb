// The device's side of the network tests, over lwIP's sockets (kept apart
// from the host's socket names). Each runs in the calling firmware thread,
// which must be attached to the stack.
#pragma once

#include <cstdint>
#include <string>

// Sends `size` bytes of UDP to 10.0.2.255:9 (no ARP needed); false when
// the stack refused it.
bool device_udp_broadcast(const void* data, size_t size);
// Connects to ip:port, sends `text` and reads until as many bytes came
// back (or the connection ended); "" when it could not connect.
std::string device_tcp_exchange(const char* ip, uint16_t port, const std::string& text);
// Listens on `port`, takes one connection and echoes it until the peer
// closes; returns what it echoed.
std::string device_tcp_echo_once(uint16_t port);
