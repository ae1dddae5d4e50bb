// Byte order and Internet checksums for the access point's own little
// servers, which read and write whole Ethernet frames of the device.
#pragma once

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

}  // namespace host_inet
