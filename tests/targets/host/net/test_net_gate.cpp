// The access point's gate, fed the frames a device's stack sends: what is
// for this computer's loopback or the DHCP server passes, a name query gets
// "not found" from the gate's own name server as a stack reads a reply,
// and everything else (which would leave this computer) is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap_frames.h"
#include "net/host_net_gate.h"

namespace {

using namespace ap_frames;
using Verdict = HostNetGateVerdict;

const Bytes kNameServerIp = {10, 0, 2, 3};

// A query as lwIP's resolver sends it: id, recursion desired, one question.
Bytes query(const std::string& name, uint16_t flags = 0x0100, uint16_t questions = 1) {
  Bytes q(12, 0);
  put(q, 0, 0xBEEF, 2);
  put(q, 2, flags, 2);
  put(q, 4, questions, 2);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});  // the root, type A, class IN
  return q;
}

// Three labels of 63 letters and one of `last`: 255 bytes in a query's
// form with 61, the most a name may take.
std::string long_name(size_t last) {
  return std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(last, 'd');
}

Request to_name_server(const Bytes& payload) {
  Request r;
  r.destination = kNameServerIp;
  r.destination_port = 53;
  r.source_port = 49200;
  r.payload = payload;
  return r;
}

Bytes udp_to(const Bytes& address, uint16_t port, uint8_t protocol = 17) {
  Request r;
  r.destination = address;
  r.destination_port = port;
  r.protocol = protocol;
  r.payload = Bytes(20, 0x5A);
  return r.frame();
}

struct GateCase {
  std::string name;
  Bytes frame;
  Verdict verdict;
};

TEST(Gate, OnlyTheComputersLoopbackAndDhcpPassAndTheRestIsRefused) {
  Request dhcp;
  dhcp.destination = {255, 255, 255, 255};
  dhcp.destination_port = 67;
  dhcp.source_port = 68;
  dhcp.payload = Bytes(300, 0);
  Request fragment = to_name_server(query("a.example"));
  fragment.flags_fragment = 0x2000;  // more fragments follow
  Request unchecked = to_name_server(query("a.example"));
  unchecked.udp_checksum = false;  // none computed: still a query
  Bytes bad_checksum = to_name_server(query("a.example")).frame();
  bad_checksum.back() ^= 1;
  Bytes ipv6 = udp_to(kRouterIp, 80);
  ipv6[12] = 0x86;
  ipv6[13] = 0xDD;
  // clang-format off
  const std::vector<GateCase> cases = {
      {"ARP for the gateway", arp_request(kRouterIp), Verdict::Pass},
      {"UDP to the computer's loopback", udp_to(kRouterIp, 9999), Verdict::Pass},
      {"TCP to the computer's loopback", udp_to(kRouterIp, 8443, 6), Verdict::Pass},
      {"DHCP's broadcast", dhcp.frame(), Verdict::Pass},
      {"a name query", to_name_server(query("updates.tavobar.io")).frame(), Verdict::Answered},
      {"a name query without a UDP checksum", unchecked.frame(), Verdict::Answered},
      {"a name query with a bad checksum", bad_checksum, Verdict::Refused},
      {"a fragment to the name server", fragment.frame(), Verdict::Refused},
      {"a reply sent to the name server", to_name_server(query("a.example", 0x8180)).frame(), Verdict::Refused},
      {"a query shorter than a header", to_name_server(Bytes(11, 0)).frame(), Verdict::Refused},
      {"TCP to the name server", udp_to(kNameServerIp, 53, 6), Verdict::Refused},
      {"UDP to the name server's other port", udp_to(kNameServerIp, 54), Verdict::Refused},
      {"a public name server", udp_to({8, 8, 8, 8}, 53), Verdict::Refused},
      {"TCP to an outside address", udp_to({93, 184, 216, 34}, 443, 6), Verdict::Refused},
      {"another address on the subnet", udp_to({10, 0, 2, 51}, 9), Verdict::Refused},
      {"the subnet's broadcast", udp_to({10, 0, 2, 255}, 9), Verdict::Refused},
      {"mDNS's multicast", udp_to({224, 0, 0, 251}, 5353), Verdict::Refused},
      {"UDP broadcast to another port", udp_to({255, 255, 255, 255}, 68), Verdict::Refused},
      {"IPv6", ipv6, Verdict::Refused},
      {"a header cut short", slice(udp_to({8, 8, 8, 8}, 53), 0, 30), Verdict::Refused},
  };
  // clang-format on
  for (const GateCase& c : cases) {
    const HostNetGateResult r = host_net_gate_check(c.frame);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.reply.empty(), c.verdict != Verdict::Answered) << c.name;
  }
}

// The reply a stack takes: to the sender's hardware and port, from the name
// server, with checksums that hold, the query's id and question, and the
// code the case calls for.
TEST(Gate, TheNameServerAnswersEachQueryAsAResolverReadsIt) {
  Bytes compressed = query("a.example");
  compressed[12] = 0xC0;  // a pointer in place of the first label
  Bytes cut = query("updates.tavobar.io");
  cut.resize(cut.size() - 2);
  const struct {
    std::string name;
    Bytes query;
    uint8_t flags;  // the reply's third byte: response, opcode, recursion desired
    uint8_t code;
    bool question;  // the question comes back
  } cases[] = {
      {"an outside name", query("updates.tavobar.io"), 0x81, 3, true},
      {"one without recursion", query("tavobar.local", 0x0000), 0x80, 3, true},
      {"a longest name", query(long_name(61)), 0x81, 3, true},
      {"a name too long", query(long_name(62)), 0x81, 1, false},
      {"a status request", query("a.example", 0x1100), 0x91, 4, false},
      {"two questions", query("a.example", 0x0100, 2), 0x81, 1, false},
      {"a compressed name", compressed, 0x81, 1, false},
      {"a question cut short", cut, 0x81, 1, false},
  };
  for (const auto& c : cases) {
    const Bytes frame = to_name_server(c.query).frame();
    const HostNetGateResult r = host_net_gate_check(frame);
    ASSERT_EQ(r.verdict, Verdict::Answered) << c.name;
    const Bytes& f = r.reply;
    const size_t dns_size = c.question ? c.query.size() : 12;
    ASSERT_EQ(f.size(), 14 + 20 + 8 + dns_size) << c.name;
    EXPECT_EQ(slice(f, 0, 6), kDeviceMac) << c.name;
    EXPECT_EQ(slice(f, 6, 6), kRouterMac) << c.name;
    EXPECT_EQ(be(f, 12, 2), 0x0800u);
    const Bytes ip = slice(f, 14, 20);
    EXPECT_EQ(internet_checksum(ip), 0) << c.name;
    EXPECT_EQ(be(ip, 2, 2), 20 + 8 + dns_size);
    EXPECT_EQ(ip[9], 17);
    EXPECT_EQ(slice(ip, 12, 4), kNameServerIp);
    EXPECT_EQ(slice(ip, 16, 4), kDeviceIp);
    const Bytes udp = slice(f, 34, f.size() - 34);
    EXPECT_EQ(be(udp, 0, 2), 53u);
    EXPECT_EQ(be(udp, 2, 2), 49200u);
    EXPECT_EQ(be(udp, 4, 2), udp.size());
    EXPECT_EQ(internet_checksum(udp_checked_bytes(kNameServerIp, kDeviceIp, udp)), 0) << c.name;
    const Bytes dns = slice(udp, 8, udp.size() - 8);
    EXPECT_EQ(be(dns, 0, 2), 0xBEEFu) << c.name;
    EXPECT_EQ(dns[2], c.flags) << c.name;
    EXPECT_EQ(dns[3], 0x80 | c.code) << c.name;  // recursion available
    EXPECT_EQ(be(dns, 4, 2), c.question ? 1u : 0u) << c.name;
    EXPECT_EQ(slice(dns, 6, 6), Bytes(6, 0)) << c.name;  // no answers, authority or additional records
    if (c.question) {
      EXPECT_EQ(slice(dns, 12, dns.size() - 12), slice(c.query, 12, c.query.size() - 12)) << c.name;
    }
  }
}

}  // namespace
