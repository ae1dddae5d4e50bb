// The HTTP server's request reader: any bytes, cut anywhere, give requests
// whose fields lie inside what arrived, a body of exactly the length the
// head announced, and only replies or a close, never a fault.
//
// Input: a seed for the cutting, then the bytes of the connection. A request
// for "/take" is taken over at header time (as uploads are), one for "/ws"
// is upgraded, every other one is answered.
#include <cstdint>
#include <cstdio>

#include "fuzz_web_support.h"

namespace {

const char* base = nullptr;  // the receive buffer while an event is handled
size_t base_len = 0;

void inside(struct mg_str s, const char* what) {
  if (s.len == 0) return;
  if (s.buf < base || s.buf + s.len > base + base_len) fuzz_fail_plain(what);
}

void handler(mg_connection* c, int ev, void* ev_data) {
  base = reinterpret_cast<const char*>(c->recv.buf);
  base_len = c->recv.len;
  if (ev == MG_EV_HTTP_HDRS || ev == MG_EV_HTTP_MSG) {
    auto* hm = static_cast<mg_http_message*>(ev_data);
    inside(hm->method, "method");
    inside(hm->uri, "uri");
    inside(hm->query, "query");
    inside(hm->proto, "proto");
    inside(hm->head, "head");
    for (const mg_http_header& h : hm->headers) {
      inside(h.name, "header name");
      inside(h.value, "header value");
    }
    long long cl = mg_http_content_length(hm);
    char var[16];
    mg_http_get_var(&hm->query, "key", var, sizeof(var));
    if (ev == MG_EV_HTTP_HDRS && mg_strcmp(hm->uri, mg_str("/take")) == 0) {
      mg_iobuf_del(&c->recv, 0, hm->head.len);
      c->pfn = nullptr;  // raw bytes from now on
      return;
    }
    if (ev == MG_EV_HTTP_MSG) {
      inside(hm->body, "body");
      inside(hm->message, "message");
      if (static_cast<long long>(hm->body.len) != (cl < 0 ? 0 : cl)) fuzz_fail_plain("body length");
      if (hm->message.len != hm->head.len + hm->body.len) fuzz_fail_plain("message length");
      if (mg_strcmp(hm->uri, mg_str("/ws")) == 0) {
        mg_ws_upgrade(c, hm, nullptr);
      } else {
        mg_http_reply(c, 200, "", "%.*s\n", static_cast<int>(hm->uri.len), hm->uri.buf);
      }
    }
  } else if (ev == MG_EV_READ && c->pfn == nullptr) {
    c->recv.len = 0;  // the taker consumes
  } else if (ev == MG_EV_WS_MSG || ev == MG_EV_WS_CTL) {
    auto* m = static_cast<mg_ws_message*>(ev_data);
    if (m->data.len > MG_MAX_WS_MESSAGE_SIZE) fuzz_fail_plain("WebSocket message past its limit");
    mg_ws_send(c, m->data.buf, m->data.len, WEBSOCKET_OP_TEXT);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzChunks chunks(data[0]);
  data++, size--;
  mg_mgr mgr;
  mg_connection* c = fuzz_web_conn(&mgr, handler);
  fuzz_web_feed_cut(c, &chunks, data, size);
  fuzz_web_close(&mgr);
  return 0;
}
