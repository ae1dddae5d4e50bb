// The access point's gate (host_net_gate.h).
#include "net/host_net_gate.h"

#include <algorithm>

#include "net/host_net_inet.h"

namespace {

using namespace host_inet;

constexpr std::array<uint8_t, 4> kHostAddress = {10, 0, 2, 2};
constexpr std::array<uint8_t, 4> kBroadcast = {255, 255, 255, 255};
constexpr uint16_t kDhcpServerPort = 67;
constexpr size_t kDnsHeader = 12;
constexpr size_t kDnsNameMax = 255;
constexpr uint8_t kDnsResponse = 0x80;
constexpr uint8_t kDnsRecursionDesired = 0x01;
constexpr uint8_t kDnsRecursionAvailable = 0x80;
constexpr uint8_t kFormatError = 1;
constexpr uint8_t kNameError = 3;
constexpr uint8_t kNotImplemented = 4;

bool is(std::span<const uint8_t> address, const std::array<uint8_t, 4>& which) {
  return std::equal(which.begin(), which.end(), address.begin());
}

// The end of the query's one question (its name, type and class), or 0
// when it is not one the server can read (a pointer has no place in a
// query's first name).
size_t question_end(std::span<const uint8_t> dns) {
  size_t at = kDnsHeader;
  for (;;) {
    if (at >= dns.size()) return 0;
    const uint8_t length = dns[at];
    if (length == 0) break;
    if ((length & 0xC0) != 0) return 0;
    at += 1 + length;
    if (at + 1 - kDnsHeader > kDnsNameMax) return 0;  // with the root label still to come
  }
  at += 1 + 4;  // the root label, type and class
  return at <= dns.size() ? at : 0;
}

// The name server's answer to `dns` (the UDP payload of a query): a header,
// and the question when it could be read.
std::vector<uint8_t> dns_answer(std::span<const uint8_t> dns) {
  const uint8_t opcode = (dns[2] >> 3) & 0x0F;
  size_t end = 0;
  uint8_t code = kNotImplemented;
  if (opcode == 0) {
    end = be16(dns, 4) == 1 ? question_end(dns) : 0;
    // No name of the outside is known here, and the peers have none.
    code = end != 0 ? kNameError : kFormatError;
  }
  std::vector<uint8_t> answer(dns.begin(), dns.begin() + (end != 0 ? end : kDnsHeader));
  answer[2] = static_cast<uint8_t>(kDnsResponse | opcode << 3 | (dns[2] & kDnsRecursionDesired));
  answer[3] = static_cast<uint8_t>(kDnsRecursionAvailable | code);
  put16(answer, 4, end != 0 ? 1 : 0);
  std::fill(answer.begin() + 6, answer.begin() + kDnsHeader, 0);
  return answer;
}

HostNetGateResult refused() { return {HostNetGateVerdict::Refused, {}}; }

}  // namespace

HostNetGateResult host_net_gate_check(std::span<const uint8_t> frame) {
  if (frame.size() < kEthernet) return refused();
  const uint16_t type = be16(frame, 12);
  if (type == kEtherTypeArp) return {HostNetGateVerdict::Pass, {}};
  if (type != kEtherTypeIpv4 || frame.size() < kEthernet + kIp) return refused();
  const auto ip = frame.subspan(kEthernet);
  const size_t header = (ip[0] & 0x0F) * 4u;
  if ((ip[0] >> 4) != 4 || header < kIp || ip.size() < header) return refused();
  const auto destination = ip.subspan(16, 4);
  if (is(destination, kHostAddress)) return {HostNetGateVerdict::Pass, {}};

  // The rest is UDP to the DHCP server or the name server, whole.
  const size_t total = be16(ip, 2);
  if (ip[9] != kProtocolUdp || (be16(ip, 6) & 0x3FFF) != 0 || total < header + kUdp || total > ip.size()) {
    return refused();
  }
  const auto udp = ip.subspan(header, total - header);
  const uint16_t port = be16(udp, 2);
  if (is(destination, kBroadcast) && port == kDhcpServerPort) return {HostNetGateVerdict::Pass, {}};
  if (!is(destination, kHostGateNameServerAddress) || port != kHostGateNameServerPort) return refused();
  // A query is answered only as a stack would take it: a datagram that holds.
  if (fold(sum16(ip.first(header))) != 0 || be16(udp, 4) != udp.size()) return refused();
  if (be16(udp, 6) != 0 && fold(udp_sum(ip.subspan(12, 4), destination, udp)) != 0) return refused();
  const auto dns = udp.subspan(kUdp);
  if (dns.size() < kDnsHeader || (dns[2] & kDnsResponse) != 0) return refused();
  return {HostNetGateVerdict::Answered,
          udp_reply_frame(frame, ip, udp, kHostGateNameServerAddress, kHostGateNameServerPort, dns_answer(dns))};
}
