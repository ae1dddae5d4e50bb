// Frames of the device for the access point's little servers, built
// plainly field by field, and the checks a receiving stack makes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ap_frames {

using Bytes = std::vector<uint8_t>;

const Bytes kDeviceMac = {0x02, 0x91, 0x70, 0x00, 0x00, 0x01};
const Bytes kRouterMac = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x02};
const Bytes kDeviceIp = {10, 0, 2, 15};
const Bytes kRouterIp = {10, 0, 2, 2};
const Bytes kTransmitTag = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};

inline uint32_t be(const Bytes& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

inline void put(Bytes& b, size_t at, uint32_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// The Internet checksum (RFC 1071) of `b`, written out plainly.
inline uint16_t internet_checksum(const Bytes& b) {
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) sum += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// UDP's pseudo header and the datagram, as the receiver sums them.
inline Bytes udp_checked_bytes(const Bytes& source, const Bytes& destination, const Bytes& datagram) {
  Bytes all = source;
  all.insert(all.end(), destination.begin(), destination.end());
  all.insert(all.end(), {0, 17, static_cast<uint8_t>(datagram.size() >> 8), static_cast<uint8_t>(datagram.size())});
  all.insert(all.end(), datagram.begin(), datagram.end());
  return all;
}

// The device's ARP request for `target`.
inline Bytes arp_request(const Bytes& target) {
  Bytes f(6, 0xFF);
  f.insert(f.end(), kDeviceMac.begin(), kDeviceMac.end());
  f.insert(f.end(), {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1});
  f.insert(f.end(), kDeviceMac.begin(), kDeviceMac.end());
  f.insert(f.end(), kDeviceIp.begin(), kDeviceIp.end());
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), target.begin(), target.end());
  return f;
}

// A datagram as the device sends it, with each part that a case may
// change: by default an SNTP client's request to the router.
struct Request {
  uint16_t ether_type = 0x0800;
  uint8_t option_words = 0;  // IPv4 options, 4 bytes each
  uint16_t flags_fragment = 0x4000;
  uint8_t protocol = 17;
  Bytes destination = kRouterIp;
  uint16_t source_port = 49152;
  uint16_t destination_port = 123;
  uint8_t first = 4 << 3 | 3;  // leap 0, version 4, client
  size_t ntp_size = 48;
  bool udp_checksum = true;
  size_t padding = 0;            // Ethernet padding after the datagram
  std::optional<Bytes> payload;  // instead of the SNTP request

  Bytes frame() const {
    Bytes ntp(ntp_size, 0);
    if (!ntp.empty()) ntp[0] = first;
    if (ntp.size() >= 48) {
      ntp[2] = 6;  // poll: 64 s
      std::copy(kTransmitTag.begin(), kTransmitTag.end(), ntp.begin() + 40);
    }
    if (payload.has_value()) ntp = *payload;
    Bytes udp(8, 0);
    put(udp, 0, source_port, 2);
    put(udp, 2, destination_port, 2);
    put(udp, 4, static_cast<uint32_t>(8 + ntp.size()), 2);
    udp.insert(udp.end(), ntp.begin(), ntp.end());
    if (udp_checksum) put(udp, 6, internet_checksum(udp_checked_bytes(kDeviceIp, destination, udp)), 2);

    const size_t header = 20 + 4 * option_words;
    Bytes ip(header, 0);
    ip[0] = static_cast<uint8_t>(0x40 | header / 4);
    put(ip, 2, static_cast<uint32_t>(header + udp.size()), 2);
    put(ip, 4, 0x1234, 2);
    put(ip, 6, flags_fragment, 2);
    ip[8] = 64;
    ip[9] = protocol;
    std::copy(kDeviceIp.begin(), kDeviceIp.end(), ip.begin() + 12);
    std::copy(destination.begin(), destination.end(), ip.begin() + 16);
    for (size_t i = 20; i < header; ++i) ip[i] = 1;  // no-operation options
    put(ip, 10, internet_checksum(ip), 2);

    Bytes f = kRouterMac;
    f.insert(f.end(), kDeviceMac.begin(), kDeviceMac.end());
    f.insert(f.end(), {static_cast<uint8_t>(ether_type >> 8), static_cast<uint8_t>(ether_type)});
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), udp.begin(), udp.end());
    f.insert(f.end(), padding, 0);
    return f;
  }
};

}  // namespace ap_frames
