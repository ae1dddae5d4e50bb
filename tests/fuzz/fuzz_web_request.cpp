// The web server's whole request path on one connection: the library's
// HTTP and WebSocket protocol, the server's event handler, the dispatch over
// a route table, upgrades, bodies taken at header time and a header-time
// refusal, bytes cut anywhere and polls between the pieces. The handlers a
// route installs are called only for what they are: an open once per
// WebSocket that stands, messages only after it, the raw data handler only
// on a connection whose body was taken, each close once, and every open and
// taken body closed by the end.
//
// Input: a seed for the cutting, the milliseconds of one poll's step, then
// the bytes of the connection. Routes: "/ws" a WebSocket, "/up" a body taken
// at header time, "/gate" refused at header time, anything else answered.
#include <cstdint>
#include <cstring>

#include "mg_private.h"
#include "mongoose_glue.h"
#include "support/fuzz_chunks.h"
#include "support/fuzz_fail_plain.h"
#include "web_server/web_server.h"

namespace {

// What the handlers saw of the one connection.
struct Seen {
  int opens = 0;
  int closes = 0;
  bool taken = false;    // a body is being taken
  long long remain = 0;  // of the taken body
};
Seen seen;

void ws_open(mg_connection* c) {
  if (!c->is_websocket) fuzz_fail_plain("an open handler on a connection that is no WebSocket");
  if (++seen.opens > 1) fuzz_fail_plain("a second open on one connection");
}

void ws_message(mg_connection* c, mg_ws_message* m) {
  if (!c->is_websocket || seen.opens != 1) fuzz_fail_plain("a message before the open");
  if (m->data.len > MG_MAX_WS_MESSAGE_SIZE) fuzz_fail_plain("a message past the limit");
  mg_ws_send(c, m->data.buf, m->data.len > 16 ? 16 : m->data.len, WEBSOCKET_OP_TEXT);
}

void ws_close(mg_connection* c) {
  if (++seen.closes > seen.opens) fuzz_fail_plain("a close without an open");
  ConnectionContext* cc = http_connection_context(c);
  cc->ws.on_open = nullptr;
  cc->ws.on_message = nullptr;
  cc->on_close = nullptr;
  cc->on_wakeup = nullptr;
}

void ws_wakeup(mg_connection*, const void*, size_t) {}

bool ws_route(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  static constexpr HttpWsHandlers kHandlers = {ws_open, ws_message, ws_wakeup, ws_close};
  if (!http_ws_is_upgrade(rest, hm)) return false;
  http_ws_upgrade(c, hm, &kHandlers, &seen);
  return true;
}

void up_data(mg_connection* c, mg_iobuf* recv) {
  if (!seen.taken || c->is_websocket) fuzz_fail_plain("a raw data handler on a connection whose body was not taken");
  const long long n = static_cast<long long>(recv->len) < seen.remain ? static_cast<long long>(recv->len) : seen.remain;
  seen.remain -= n;
  recv->len = 0;
  if (seen.remain == 0 && !c->is_draining) {
    http_reply_ok(c);
    c->is_draining = 1;
  }
}

void up_close(mg_connection* c) {
  if (!seen.taken) fuzz_fail_plain("a body's close handler without a body");
  ++seen.closes;
  seen.taken = false;
  ConnectionContext* cc = http_connection_context(c);
  cc->raw.on_data = nullptr;
  cc->on_close = nullptr;
}

bool up_headers(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  ConnectionContext* cc = http_connection_context(c);
  if (cc->raw.on_data != nullptr || cc->on_close != nullptr) fuzz_fail_plain("handlers left from before");
  const long long cl = mg_http_content_length(hm);
  seen.taken = true;
  seen.remain = cl < 0 ? 0 : cl;
  ++seen.opens;
  cc->raw.on_data = up_data;
  cc->on_close = up_close;
  mg_iobuf_del(&c->recv, 0, hm->head.len);
  c->pfn = nullptr;
  up_data(c, &c->recv);
  return true;
}

bool gate_headers(struct mg_str, mg_connection* c, mg_http_message*, void*) {
  http_reply_error(c, 403, "Forbidden");
  http_finish_at_headers(c);
  return true;
}

bool any_request(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  http_reply_data(c, "\"rest\":%u", static_cast<unsigned>(rest.len));
  return true;
}

const HttpHandler kRoutes[] = {
    {"/ws", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, ws_route, nullptr},
    {"/up", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, up_headers},
    {"/gate", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, gate_headers},
    {"/any", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, any_request, nullptr},
};

// The end of one poll for the connection: what a peer takes of its output,
// the poll event, and whether it is still open.
bool poll_once(mg_connection* c, uint64_t* now, uint64_t step) {
  c->send.len = 0;
  *now += step;
  if (!c->is_closing) mg_call(c, MG_EV_POLL, now);
  return !c->is_closing && !c->is_draining;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzChunks chunks(data[0]);
  const uint64_t step = static_cast<uint64_t>(data[1]) * 100;
  data += 2, size -= 2;
  static HttpHandlersList routes;
  if (routes.empty()) {
    mongoose_glue_init();    // the server's hooks, as it installs them
    mg_log_set(MG_LL_NONE);  // the log's hooks want a booted system
    http_handlers_add_table(&routes, kRoutes, std::size(kRoutes));
  }
  seen = Seen{};
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg_connection* c = mg_alloc_conn(&mgr);
  c->pfn = mg_http_protocol;
  c->fn = http_event_handler;
  c->fn_data = &routes;
  c->is_accepted = 1;
  uint64_t now = 0;
  while (size > 0) {
    size_t n = chunks.next(size);
    const size_t room = MG_MAX_RECV_SIZE - c->recv.len;
    if (room == 0) break;  // the poll would stop reading
    if (n > room) n = room;
    mg_iobuf_add(&c->recv, c->recv.len, data, n);
    data += n, size -= n;
    long got = static_cast<long>(n);
    mg_call(c, MG_EV_READ, &got);
    if (c->recv.len > MG_MAX_RECV_SIZE) fuzz_fail_plain("receive buffer past its limit");
    if (!poll_once(c, &now, step)) break;
  }
  mg_mgr_free(&mgr);
  if (seen.closes != seen.opens) fuzz_fail_plain("an open WebSocket or a taken body without its close");
  return 0;
}
