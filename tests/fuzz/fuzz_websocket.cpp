// The WebSocket server's frame reader, after an upgrade: any frames, cut
// anywhere, give whole messages no longer than the limit, with the payload
// the frames carried, and a fragmented message only as one message.
//
// Input: a seed for the cutting, then the bytes the client sends after its
// upgrade request. A model built from each frame's parse checks the data.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_web_support.h"

namespace {

std::vector<std::string> got;  // data messages as delivered

void handler(mg_connection* c, int ev, void* ev_data) {
  if (ev == MG_EV_HTTP_MSG) {
    mg_ws_upgrade(c, static_cast<mg_http_message*>(ev_data), nullptr);
  } else if (ev == MG_EV_WS_MSG) {
    auto* m = static_cast<mg_ws_message*>(ev_data);
    if (m->data.len > MG_MAX_WS_MESSAGE_SIZE) fuzz_fail_plain("message past its limit");
    int op = m->flags & 15;
    if (op != WEBSOCKET_OP_TEXT && op != WEBSOCKET_OP_BINARY) fuzz_fail_plain("data message opcode");
    got.emplace_back(m->data.buf, m->data.len);
  } else if (ev == MG_EV_WS_CTL) {
    auto* m = static_cast<mg_ws_message*>(ev_data);
    if (m->data.len > 125) fuzz_fail_plain("control frame past 125 bytes");
  }
}

// The messages the frames should give, read whole with the frame parser.
std::vector<std::string> model(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  std::string partial;
  bool in_frag = false;
  size_t at = 0;
  for (;;) {
    mg_ws_frame f;
    long n = mg_ws_parse_frame(data + at, size - at, &f);
    if (n <= 0 || !f.masked) break;
    std::string payload(reinterpret_cast<const char*>(data + at + f.header_len), f.payload_len);
    for (size_t i = 0; i < payload.size(); i++) payload[i] ^= static_cast<char>(f.mask[i & 3]);
    at += static_cast<size_t>(n);
    int op = f.flags & 15;
    bool fin = (f.flags & 0x80) != 0;
    if (op == WEBSOCKET_OP_CLOSE) break;
    if (op >= 8) continue;
    if (op == 0) {
      if (!in_frag || partial.size() + payload.size() > MG_MAX_WS_MESSAGE_SIZE) break;
      partial += payload;
      if (fin) out.push_back(partial), partial.clear(), in_frag = false;
    } else {
      if (in_frag) break;
      if (fin) {
        out.push_back(payload);
      } else {
        partial = payload, in_frag = true;
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzChunks chunks(data[0]);
  data++, size--;
  got.clear();
  mg_mgr mgr;
  mg_connection* c = fuzz_web_conn(&mgr, handler);
  static const char kUpgrade[] =
      "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  fuzz_web_feed(c, reinterpret_cast<const uint8_t*>(kUpgrade), sizeof(kUpgrade) - 1);
  if (!c->is_websocket) fuzz_fail_plain("upgrade refused");
  fuzz_web_feed_cut(c, &chunks, data, size);
  fuzz_web_close(&mgr);
  std::vector<std::string> want = model(data, size);
  // Delivery stops where the model stops; what was delivered agrees with it.
  if (got.size() > want.size()) fuzz_fail_plain("more messages than the frames hold");
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i] != want[i]) fuzz_fail_plain("message data differs from the frames");
  }
  return 0;
}
