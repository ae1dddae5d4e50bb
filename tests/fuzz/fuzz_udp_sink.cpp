// The simulated network's measurement peer, reading the device's Ethernet
// frames: an ARP request for 10.0.2.50 gets one reply to its asker; a frame
// to the peer is taken and counted at most once, its payload bytes only
// when it is a whole datagram to port 5000 inside the frame; anything else
// is left to the network untouched.
//
// Input: the frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "net/host_net_udp_sink.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "fuzz_udp_sink: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  HostNetUdpSinkCounts counts{};
  const HostNetUdpSinkVerdict verdict = host_net_udp_sink_take(frame, counts);
  const bool for_peer = host_net_udp_sink_is_for_peer(frame);
  if (!verdict.taken) {
    if (for_peer || !verdict.reply.empty()) fail("a frame for the peer left to the network");
    if (counts.datagrams + counts.dropped + counts.arp_replies != 0) fail("a frame left counted");
    return 0;
  }
  if (!verdict.reply.empty()) {
    // An ARP reply to the asker, from the peer.
    const std::vector<uint8_t>& r = verdict.reply;
    if (counts.arp_replies != 1 || size < 14 + 28 || r.size() != 60) fail("a reply to no ARP request");
    if (frame[12] != 0x08 || frame[13] != 0x06 || memcmp(&frame[38], kHostUdpSinkAddress.data(), 4) != 0) {
      fail("a reply to a request for another");
    }
    if (memcmp(&r[0], &frame[22], 6) != 0 || memcmp(&r[32], &frame[22], 10) != 0) fail("a reply to another");
    if (memcmp(&r[28], kHostUdpSinkAddress.data(), 4) != 0 || r[21] != 2) fail("not the peer's reply");
    return 0;
  }
  if (!for_peer) fail("a frame for another taken");
  if (counts.datagrams + counts.dropped != 1) fail("a packet counted twice or not at all");
  if (counts.datagrams == 1) {
    if (counts.bytes + 14 + 20 + 8 > size) fail("more payload than the frame holds");
    if (counts.last_size != counts.bytes || counts.patterned > 1) fail("counts that disagree");
  } else if (counts.bytes != 0 || counts.patterned != 0) {
    fail("bytes of a dropped packet counted");
  }
  return 0;
}
