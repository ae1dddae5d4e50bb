// The SNTP client's reader of a server's replies: any datagrams give at most
// one time, only from a reply that echoes the request's tag, and that time
// is the reply's transmit time (no round trip passes here); never a fault.
//
// Input: datagrams, each one byte of length and up to that many bytes.
#include <cstdint>
#include <cstring>

#include "fuzz_web_support.h"

namespace {

constexpr uint64_t kUnixFromNtp = 2208988800ull;

const uint8_t* g_datagram;
size_t g_datagram_size;
int g_times;

uint64_t be32(const uint8_t* p) { return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3]; }

void handler(mg_connection*, int ev, void* ev_data) {
  if (ev != MG_EV_SNTP_TIME) return;
  if (++g_times > 1) fuzz_fail_plain("a second time from one request");
  if (g_datagram_size < 48) fuzz_fail_plain("a time from a short reply");
  const uint8_t tag[8] = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};  // the hooks' random bytes
  if (std::memcmp(g_datagram + 24, tag, 8) != 0) fuzz_fail_plain("a time from a reply to another request");
  const uint64_t seconds = be32(g_datagram + 40), fraction = be32(g_datagram + 44);
  if (seconds < kUnixFromNtp) fuzz_fail_plain("a time before 1970");
  const int64_t expected = static_cast<int64_t>((seconds - kUnixFromNtp) * 1000 + (fraction * 1000 >> 32));
  if (*static_cast<int64_t*>(ev_data) != expected) fuzz_fail_plain("a time other than the transmit time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_times = 0;
  mg_mgr mgr;
  mg_connection* c = fuzz_web_conn(&mgr, handler);
  c->pfn = mg_sntp_protocol;
  c->is_accepted = 0;
  c->is_udp = 1;
  mg_sntp_request(c);
  c->send.len = 0;
  while (size > 0 && !c->is_closing && !c->is_draining) {
    const size_t n = data[0] < size - 1 ? data[0] : size - 1;
    g_datagram = data + 1;
    g_datagram_size = n;
    if (n > 0 && !fuzz_web_feed(c, g_datagram, n)) break;
    data += 1 + n;
    size -= 1 + n;
  }
  fuzz_web_close(&mgr);
  return 0;
}
