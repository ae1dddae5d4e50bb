// The simulated network's measurement peer (host_net_udp_sink.h).
#include "net/host_net_udp_sink.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "net/host_net_inet.h"

namespace {

using namespace host_inet;

constexpr size_t kArp = 28;
// An ARP reply fills only 14 + 28 = 42 bytes, so the remaining 18 stay zero as padding.
constexpr size_t kEthernetMin = 60;  // without the frame check sequence
constexpr uint16_t kArpRequest = 1;
constexpr uint16_t kArpReply = 2;
constexpr uint16_t kArpEthernet = 1;

// Reads four bytes unchecked: callers test the frame's length first.
bool is_peer(std::span<const uint8_t> address) {
  return std::equal(kHostUdpSinkAddress.begin(), kHostUdpSinkAddress.end(), address.begin());
}

// Works only on a frame that is_arp_request_for_peer has accepted, since the offsets are not
// checked again here.
std::vector<uint8_t> arp_reply(std::span<const uint8_t> frame) {
  const auto request = frame.subspan(kEthernet);
  std::vector<uint8_t> reply(kEthernetMin, 0);
  std::copy_n(request.begin() + 8, 6, reply.begin());  // to the asker's hardware address
  std::copy(kHostUdpSinkHardwareAddress.begin(), kHostUdpSinkHardwareAddress.end(), reply.begin() + 6);
  put16(reply, 12, kEtherTypeArp);
  const size_t arp = kEthernet;
  put16(reply, arp, kArpEthernet);
  put16(reply, arp + 2, kEtherTypeIpv4);
  reply[arp + 4] = 6;
  reply[arp + 5] = 4;
  put16(reply, arp + 6, kArpReply);
  std::copy(kHostUdpSinkHardwareAddress.begin(), kHostUdpSinkHardwareAddress.end(), reply.begin() + arp + 8);
  std::copy(kHostUdpSinkAddress.begin(), kHostUdpSinkAddress.end(), reply.begin() + arp + 14);
  // Sender hardware (6) and protocol (4) addresses lie side by side, so one copy of ten bytes
  // fills both target fields.
  std::copy_n(request.begin() + 8, 10, reply.begin() + arp + 18);  // the asker's addresses
  return reply;
}

bool is_arp_request_for_peer(std::span<const uint8_t> frame) {
  if (frame.size() < kEthernet + kArp || be16(frame, 12) != kEtherTypeArp) return false;
  const auto arp = frame.subspan(kEthernet);
  return be16(arp, 0) == kArpEthernet && be16(arp, 2) == kEtherTypeIpv4 && arp[4] == 6 && arp[5] == 4 &&
         be16(arp, 6) == kArpRequest && is_peer(arp.subspan(24, 4));
}

// Byte 254 must be 254, byte 255 is 0 again and byte 256 is 1. An empty payload passes.
bool patterned(std::span<const uint8_t> payload) {
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] != i % 255) return false;
  }
  return true;
}

// The payload of a whole datagram to the sink's port, or nothing.
std::optional<std::span<const uint8_t>> sink_payload(std::span<const uint8_t> ip) {
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Longer headers, with options,
  // are accepted too.
  const size_t header = size_t{ip[0] & 0x0Fu} * 4;
  const size_t total = be16(ip, 2);
  // These bounds come first because the subspans below rely on them. `total` may be less than
  // ip.size(), as short frames carry padding, which is cut off here.
  if (header < kIp || total < header + kUdp || total > ip.size() || ip[9] != kProtocolUdp) return std::nullopt;
  // The mask covers the more-fragments bit and the offset; a packet with only don't-fragment
  // (0x4000) set passes.
  if ((be16(ip, 6) & 0x3FFF) != 0 || fold(sum16(ip.first(header))) != 0) return std::nullopt;
  const auto udp = ip.subspan(header, total - header);
  if (be16(udp, 2) != kHostUdpSinkPort || be16(udp, 4) != udp.size()) return std::nullopt;
  // A zero checksum is a sender that computed none.
  if (be16(udp, 6) != 0 && fold(udp_sum(ip.subspan(12, 4), ip.subspan(16, 4), udp)) != 0) return std::nullopt;
  // A view into the caller's frame, not a copy.
  return udp.subspan(kUdp);
}

struct Sink {
  std::mutex m;
  bool present = true;
  HostNetUdpSinkCounts counts{};
};
Sink& sink() {
  static Sink* s = new Sink;  // read by tests after any run
  return *s;
}

}  // namespace

bool host_net_udp_sink_is_for_peer(std::span<const uint8_t> frame) {
  return frame.size() >= kEthernet + kIp && be16(frame, 12) == kEtherTypeIpv4 && (frame[kEthernet] >> 4) == 4 &&
         is_peer(frame.subspan(kEthernet + 16, 4));
}

HostNetUdpSinkVerdict host_net_udp_sink_take(std::span<const uint8_t> frame, HostNetUdpSinkCounts& counts) {
  // ARP is tested first, since the peer test below accepts IPv4 only.
  if (is_arp_request_for_peer(frame)) {
    ++counts.arp_replies;
    return {true, arp_reply(frame)};
  }
  if (!host_net_udp_sink_is_for_peer(frame)) return {false, {}};
  if (auto payload = sink_payload(frame.subspan(kEthernet))) {
    ++counts.datagrams;
    counts.bytes += payload->size();
    counts.last_size = static_cast<uint32_t>(payload->size());
    // A subset of `datagrams`: an empty datagram raises both and adds no bytes.
    if (patterned(*payload)) ++counts.patterned;
  } else {
    ++counts.dropped;
  }
  return {true, {}};
}

void host_net_udp_sink_reset(bool present) {
  Sink& s = sink();
  std::lock_guard lock(s.m);
  s.present = present;
  s.counts = {};
}

HostNetUdpSinkVerdict host_net_udp_sink_receive(std::span<const uint8_t> frame) {
  Sink& s = sink();
  // Held through the counting, so a reader never sees a datagram counted without its bytes.
  std::lock_guard lock(s.m);
  if (!s.present) return {false, {}};
  return host_net_udp_sink_take(frame, s.counts);
}

HostNetUdpSinkCounts host_net_udp_sink_read() {
  Sink& s = sink();
  std::lock_guard lock(s.m);
  return s.counts;
}
