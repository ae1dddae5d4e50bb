// SNTP client (RFC 4330): one request per connection, answered by one
// MG_EV_SNTP_TIME; the connection closes after the answer.
#include <cstring>

#include "mg_private.h"

namespace {

// This is the header without the optional authentication fields; a longer reply passes and its
// tail is ignored.
constexpr size_t kPacket = 48;
constexpr uint64_t kUnixFromNtp = 2208988800ull;  // seconds from 1900 to 1970

// Network order, high byte first. The casts come before the shifts because a byte of 128 or more
// moved up 24 bits would not fit an int.
uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

void mg_sntp_protocol(mg_connection* c, int ev, void*) {
  mg_conn_private* priv = c->priv;
  if (ev == MG_EV_CONNECT) {
    mg_sntp_request(c);
  } else if (ev == MG_EV_READ) {
    const unsigned char* p = c->recv.buf;
    size_t len = c->recv.len;
    // Byte 0 packs leap (2 bits), version (3) and mode (3): 0x24 is leap 0, version 4, mode 4.
    uint8_t mode = len > 0 ? p[0] & 7 : 0;
    uint8_t version = len > 0 ? (p[0] >> 3) & 7 : 0;
    if (len < kPacket) {
      mg_error(c, "SNTP reply too short (%lu bytes)", static_cast<unsigned long>(len));
    } else if (mode != 4 || version < 1 || version > 4) {
      mg_error(c, "not an SNTP server reply");
    } else if (p[1] == 0 || p[1] > 15) {
      mg_error(c, "SNTP server unsynchronised (stratum %u)", p[1]);
    } else if ((p[0] >> 6) == 3) {
      // A server copies the request's transmit field (offset 40) into the reply's originate field
      // (offset 24), so the tag is looked for there.
      mg_error(c, "SNTP server clock not set");
    } else if (!priv->sntp_sent || memcmp(p + 24, priv->sntp_origin, 8) != 0) {
      mg_error(c, "SNTP reply to another request");
    } else {
      uint64_t secs = be32(p + 40);
      // Binary fraction of a second, held in 64 bits so that the product below fits: 0x80000000 *
      // 1000 >> 32 is 500 ms.
      uint64_t frac = be32(p + 44);
      if (secs == 0 || secs < kUnixFromNtp) {
        mg_error(c, "SNTP reply without a time");
      } else {
        // The reply's transmit time plus half the round trip.
        int64_t ms = static_cast<int64_t>((secs - kUnixFromNtp) * 1000 + ((frac * 1000) >> 32));
        // A round trip of 80 ms adds 40.
        ms += static_cast<int64_t>(mg_ms_since(mg_millis(), priv->sntp_sent_at) / 2);
        // The handler gets a pointer to a local, valid only during the call.
        mg_call(c, MG_EV_SNTP_TIME, &ms);
        c->is_draining = 1;
      }
    }
    // Dropped on every path, so the next datagram is parsed from its first byte.
    c->recv.len = 0;
  }
}

void mg_sntp_request(mg_connection* c) {
  unsigned char req[kPacket] = {0};
  req[0] = (4 << 3) | 3;  // version 4, client
  // The transmit field carries a random tag that the reply must echo.
  mg_random(c->priv->sntp_origin, sizeof(c->priv->sntp_origin));
  memcpy(req + 40, c->priv->sntp_origin, 8);
  c->priv->sntp_sent = true;
  c->priv->sntp_sent_at = mg_millis();
  if (!mg_send(c, req, sizeof(req))) mg_error(c, "SNTP send failed");
}

mg_connection* mg_sntp_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  mg_connection* c = mg_connect(mgr, url != nullptr ? url : "udp://pool.ntp.org:123", fn, fn_data);
  if (c != nullptr) c->pfn = mg_sntp_protocol;
  return c;
}
