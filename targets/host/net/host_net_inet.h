// Byte order and Internet checksums for the access point's own little
// servers, which read and write whole Ethernet frames of the device.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace host_inet {

constexpr size_t kEthernet = 14;
constexpr size_t kIp = 20;  // without options
constexpr size_t kUdp = 8;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint8_t kProtocolUdp = 17;

inline uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The ones' complement sum of the Internet checksum, not yet folded.
inline uint32_t sum16(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += be16(b, i);
  if (b.size() % 2 != 0) sum += static_cast<uint32_t>(b.back()) << 8;
  return sum;
}

inline uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The UDP checksum's sum over the pseudo header and the datagram.
inline uint32_t udp_sum(std::span<const uint8_t> source, std::span<const uint8_t> destination,
                        std::span<const uint8_t> datagram) {
  uint32_t sum = sum16(source) + sum16(destination) + kProtocolUdp + static_cast<uint32_t>(datagram.size());
  return sum16(datagram, sum);
}

constexpr uint8_t kReplyTtl = 64;

// A whole Ethernet frame back to the sender of `frame` (whose IP header is
// `ip` and UDP datagram `udp`) from `address`:`port`, carrying `payload`;
// `fragment` is the IP header's flags and fragment offset field.
inline std::vector<uint8_t> udp_reply_frame(std::span<const uint8_t> frame, std::span<const uint8_t> ip,
                                            std::span<const uint8_t> udp, const std::array<uint8_t, 4>& address,
                                            uint16_t port, std::span<const uint8_t> payload, uint16_t fragment = 0) {
  std::vector<uint8_t> reply(kEthernet + kIp + kUdp + payload.size(), 0);
  std::copy_n(frame.begin() + 6, 6, reply.begin());
  std::copy_n(frame.begin(), 6, reply.begin() + 6);
  put16(reply, 12, kEtherTypeIpv4);
  const size_t at_ip = kEthernet;
  reply[at_ip] = 0x45;
  put16(reply, at_ip + 2, static_cast<uint16_t>(kIp + kUdp + payload.size()));
  put16(reply, at_ip + 6, fragment);
  reply[at_ip + 8] = kReplyTtl;
  reply[at_ip + 9] = kProtocolUdp;
  std::copy(address.begin(), address.end(), reply.begin() + at_ip + 12);
  std::copy_n(ip.begin() + 12, 4, reply.begin() + at_ip + 16);
  put16(reply, at_ip + 10, fold(sum16(std::span(reply).subspan(at_ip, kIp))));
  const size_t at_udp = at_ip + kIp;
  put16(reply, at_udp, port);
  put16(reply, at_udp + 2, be16(udp, 0));
  put16(reply, at_udp + 4, static_cast<uint16_t>(kUdp + payload.size()));
  std::copy(payload.begin(), payload.end(), reply.begin() + at_udp + kUdp);
  const auto all = std::span<const uint8_t>(reply);
  const uint16_t check = fold(udp_sum(all.subspan(at_ip + 12, 4), all.subspan(at_ip + 16, 4), all.subspan(at_udp)));
  put16(reply, at_udp + 6, check == 0 ? 0xFFFF : check);  // zero would say "no checksum"
  return reply;
}

}  // namespace host_inet
