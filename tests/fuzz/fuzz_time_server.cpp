// The simulated access point's time server, reading the device's Ethernet
// frames: any frame either is left to the network, or was a request to
// 10.0.2.2:123 and gets one whole reply back to its sender, with checksums
// that hold and the request's transmit time as originate.
//
// Input: 8 bytes of the server's clock (ns since 1970, little-endian), then
// the frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "net/host_net_time_server.h"
#include "support/fuzz_checksum.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "fuzz_time_server: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t clock = 0;
  memcpy(&clock, data, 8);
  const std::span<const uint8_t> frame(data + 8, size - 8);
  const auto reply = host_net_time_server_answer(frame, clock);
  if (!reply.has_value()) return 0;
  if (reply != host_net_time_server_answer(frame, clock)) fail("two answers to one frame");
  // What was answered was a request to the server, whole in the frame.
  if (frame.size() < 14 + 20 + 8 + 48) fail("a frame too short answered");
  const uint8_t server[4] = {10, 0, 2, 2};
  if (memcmp(&frame[30], server, 4) != 0 || frame[36] != 0 || frame[37] != 123) fail("a frame to another answered");
  const std::vector<uint8_t>& r = *reply;
  if (r.size() != 14 + 20 + 8 + 48) fail("a reply of another size");
  if (memcmp(&r[0], &frame[6], 6) != 0 || memcmp(&r[30], &frame[26], 4) != 0) fail("a reply to another");
  if (memcmp(&r[34 + 2], &frame[34], 2) != 0) fail("a reply to another port");
  if (!fuzz_sum_holds(fuzz_sum(std::span(r).subspan(14, 20)))) fail("a bad IPv4 checksum");
  const uint32_t pseudo = fuzz_sum(std::span(r).subspan(26, 8)) + 17 + 56;
  if (!fuzz_sum_holds(fuzz_sum(std::span(r).subspan(34), pseudo))) fail("a bad UDP checksum");
  if ((r[42] & 7) != 4 || r[43] != kHostTimeServerStratum) fail("not a server's reply");
  if (memcmp(&r[42 + 24], &frame[42 + 40], 8) != 0) fail("originate is not the request's transmit time");
  return 0;
}
