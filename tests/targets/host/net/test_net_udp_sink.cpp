// The simulated network's measurement peer on 10.0.2.50, fed the frames a
// device's stack sends: ARP for the peer is answered as the stack expects,
// every packet for the peer is taken (and counted only when it is a whole,
// well-formed datagram to port 5000), and the rest is left to the network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap_frames.h"
#include "net/host_net_udp_sink.h"

namespace {

using namespace ap_frames;

const Bytes kPeerIp(kHostUdpSinkAddress.begin(), kHostUdpSinkAddress.end());
const Bytes kPeerMac(kHostUdpSinkHardwareAddress.begin(), kHostUdpSinkHardwareAddress.end());

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 255);
  return b;
}

Bytes to_peer(Request r) {
  r.destination = kPeerIp;
  r.destination_port = kHostUdpSinkPort;
  if (!r.payload.has_value()) r.payload = pattern(977);
  return r.frame();
}

struct Case {
  std::string name;
  Bytes frame;
  bool taken;
  uint64_t datagrams, bytes, patterned, dropped;
};

TEST(UdpSink, EveryPacketForThePeerIsTakenAndOnlyWholeDatagramsToItsPortCount) {
  Bytes bad_checksum = to_peer({});
  bad_checksum.back() ^= 1;
  Request other_host;
  other_host.destination = {10, 0, 2, 51};
  other_host.destination_port = kHostUdpSinkPort;
  other_host.payload = pattern(977);
  // clang-format off
  const std::vector<Case> cases = {
      {"the test's datagram", to_peer({}), true, 1, 977, 1, 0},
      {"another payload", to_peer({.payload = Bytes(977, 7)}), true, 1, 977, 0, 0},
      {"a short one", to_peer({.payload = pattern(10)}), true, 1, 10, 1, 0},
      {"options, no checksum, padding",
       to_peer({.option_words = 2, .udp_checksum = false, .padding = 6}), true, 1, 977, 1, 0},
      {"a bad checksum", bad_checksum, true, 0, 0, 0, 1},
      {"a fragment", to_peer({.flags_fragment = 0x2000}), true, 0, 0, 0, 1},
      {"another protocol", to_peer({.protocol = 6}), true, 0, 0, 0, 1},
      {"another port", Request{.destination = kPeerIp, .destination_port = 5001}.frame(), true, 0, 0, 0, 1},
      {"another host", other_host.frame(), false, 0, 0, 0, 0},
      {"the router's time server", Request{}.frame(), false, 0, 0, 0, 0},
      {"ARP for another", arp_request(kRouterIp), false, 0, 0, 0, 0},
      {"a runt", Bytes(20, 0), false, 0, 0, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostNetUdpSinkCounts counts{};
    const HostNetUdpSinkVerdict v = host_net_udp_sink_take(c.frame, counts);
    EXPECT_EQ(v.taken, c.taken);
    EXPECT_TRUE(v.reply.empty());
    EXPECT_EQ(counts.datagrams, c.datagrams);
    EXPECT_EQ(counts.bytes, c.bytes);
    EXPECT_EQ(counts.patterned, c.patterned);
    EXPECT_EQ(counts.dropped, c.dropped);
  }
}

TEST(UdpSink, AnArpRequestForThePeerGetsItsHardwareAddressBackToTheAsker) {
  HostNetUdpSinkCounts counts{};
  const HostNetUdpSinkVerdict v = host_net_udp_sink_take(arp_request(kPeerIp), counts);
  EXPECT_TRUE(v.taken);
  EXPECT_EQ(counts.arp_replies, 1u);
  ASSERT_EQ(v.reply.size(), 60u);  // padded to Ethernet's least
  const Bytes& r = v.reply;
  EXPECT_EQ(slice(r, 0, 6), kDeviceMac);
  EXPECT_EQ(slice(r, 6, 6), kPeerMac);
  EXPECT_EQ(be(r, 12, 2), 0x0806u);
  EXPECT_EQ(be(r, 14, 4), 0x00010800u);  // Ethernet, IPv4
  EXPECT_EQ(be(r, 20, 2), 2u);           // a reply
  EXPECT_EQ(slice(r, 22, 6), kPeerMac);
  EXPECT_EQ(slice(r, 28, 4), kPeerIp);
  EXPECT_EQ(slice(r, 32, 6), kDeviceMac);
  EXPECT_EQ(slice(r, 38, 4), kDeviceIp);
}

// While the device holds the peer's address there is no peer: its
// frames, its own address's probes included, are the network's.
TEST(UdpSink, AnAbsentPeerTakesNothingAndEachStartCountsAfresh) {
  host_net_udp_sink_reset(true);
  EXPECT_TRUE(host_net_udp_sink_receive(to_peer({})).taken);
  EXPECT_EQ(host_net_udp_sink_read().datagrams, 1u);
  host_net_udp_sink_reset(false);
  EXPECT_EQ(host_net_udp_sink_read().datagrams, 0u);
  EXPECT_FALSE(host_net_udp_sink_receive(to_peer({})).taken);
  const HostNetUdpSinkVerdict arp = host_net_udp_sink_receive(arp_request(kPeerIp));
  EXPECT_FALSE(arp.taken);
  EXPECT_TRUE(arp.reply.empty());
  EXPECT_EQ(host_net_udp_sink_read().arp_replies, 0u);
  host_net_udp_sink_reset(true);
}

}  // namespace
