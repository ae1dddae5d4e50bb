// The simulated access point's gate, reading the device's Ethernet frames:
// what passes is ARP, for the computer's loopback (10.0.2.2) or DHCP's
// broadcast; what is answered was a query to the name server 10.0.2.3:53
// and gets one whole reply back to its sender, with checksums that hold and
// the query's id; the rest is refused.
//
// Input: the frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "net/host_net_gate.h"
#include "support/fuzz_checksum.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "fuzz_gate: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  const HostNetGateResult r = host_net_gate_check(frame);
  // The same frame is checked twice, so a verdict or reply that hangs on state left by the call
  // before can show up as a difference.
  const HostNetGateResult again = host_net_gate_check(frame);
  if (r.verdict != again.verdict || r.reply != again.reply) fail("two verdicts on one frame");
  const uint8_t host[4] = {10, 0, 2, 2};
  const uint8_t name_server[4] = {10, 0, 2, 3};
  const uint8_t broadcast[4] = {255, 255, 255, 255};
  switch (r.verdict) {
    case HostNetGateVerdict::Refused:
      if (!r.reply.empty()) fail("a reply to a refused frame");
      return 0;
    case HostNetGateVerdict::Pass: {
      if (!r.reply.empty()) fail("a reply to a frame that passed");
      // EtherType 0x0806 is ARP, which may pass whatever it carries; from here on only IPv4
      // (0x0800) is accepted.
      if (size >= 14 && data[12] == 0x08 && data[13] == 0x06) return 0;
      if (size < 34 || data[12] != 0x08 || data[13] != 0x00) fail("another protocol passed");
      if (memcmp(&data[30], host, 4) == 0) return 0;
      // The low four bits count the IPv4 header in 32-bit words, so a first byte of 0x45 gives 20
      // bytes and puts UDP at offset 34.
      const size_t header = (data[14] & 15) * 4u;
      // The size test must stay ahead of the port bytes, since options can push them as far as
      // offset 77.
      if (memcmp(&data[30], broadcast, 4) != 0 || data[23] != 17 || size < 14 + header + 4 ||
          data[14 + header + 2] != 0 || data[14 + header + 3] != 67) {
        fail("a frame for another address passed");
      }
      return 0;
    }
    case HostNetGateVerdict::Answered: break;
  }
  if (size < 14 + 20 + 8 + 12) fail("a frame too short answered");
  if (memcmp(&data[30], name_server, 4) != 0) fail("a frame to another answered");
  const size_t header = (data[14] & 15) * 4u;
  const std::vector<uint8_t>& f = r.reply;
  if (f.size() < 14 + 20 + 8 + 12) fail("a reply too short");
  // The reply swaps the ends: its destination MAC and IPv4 address are the query's source ones.
  if (memcmp(&f[0], &data[6], 6) != 0 || memcmp(&f[30], &data[26], 4) != 0) fail("a reply to another");
  if (memcmp(&f[26], name_server, 4) != 0 || f[34] != 0 || f[35] != 53) fail("a reply from another");
  if (memcmp(&f[36], &data[14 + header], 2) != 0) fail("a reply to another port");
  // Each length counts from its own header to the frame's end: a 60-byte reply must say 46 for
  // IPv4 and 26 for UDP.
  const size_t ip_length = (f[16] << 8) | f[17], udp_length = (f[38] << 8) | f[39];
  if (ip_length != f.size() - 14 || udp_length != f.size() - 34) fail("lengths that differ");
  if (!fuzz_sum_holds(fuzz_sum(std::span(f).subspan(14, 20)))) fail("a bad IPv4 checksum");
  // UDP's checksum also covers both addresses, the protocol number 17 and the UDP length, so these
  // start the sum.
  const uint32_t pseudo = fuzz_sum(std::span(f).subspan(26, 8)) + 17 + static_cast<uint32_t>(f.size() - 34);
  if (!fuzz_sum_holds(fuzz_sum(std::span(f).subspan(34), pseudo))) fail("a bad UDP checksum");
  if (memcmp(&f[42], &data[14 + header + 8], 2) != 0 || (f[44] & 0x80) == 0) fail("not a reply to the query");
  // The low four bits are the DNS response code, where zero means success; each answer must carry
  // an error.
  if ((f[45] & 0x0F) == 0) fail("a name found");
  return 0;
}
