/*
 * Serves a WebSocket route for trying out the server: it echoes text and pushes a periodic message
 * from a timer. The route callback checks access and the client count, then upgrades; the open
 * handler adds a list entry with its own timer, and the close handler takes both away. The timer
 * callback does not touch the connection but goes through mg_wakeup, so sending stays in the poll
 * loop's thread.
 */
#include "web_server/ws_test.h"

#include <algorithm>
#include <list>
#include <string>

#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/timer.h"
#include "web_server/http_api/http_api.h"
#include "web_server/web_server.h"

#define TAG "WsTest"

namespace {

// What of a message the log shows: control bytes as "?", at most this much.
constexpr size_t kLoggedText = 128;

struct WsClientCtx {
  mg_connection* conn;
  KovaTimer* test_tmr;
};

struct WsTestCtx {
  std::list<WsClientCtx> clients;
};

void websocket_test_async_tmr_cb(void* context) {
  const auto id = reinterpret_cast<unsigned long>(context);
  // The connection is named by its id, not its pointer, so a tick that comes after the close finds
  // no connection. The 4 is the length of "Tick" without its NUL.
  mg_wakeup(web_srv_get_mgr(), id, "Tick", 4);
}

void websocket_test_on_open(mg_connection* c) {
  auto* ctx = static_cast<WsTestCtx*>(http_connection_context(c)->context);
  KovaTimer* timer =
      kova_timer_alloc(websocket_test_async_tmr_cb, KovaTimerTypePeriodic, reinterpret_cast<void*>(c->id));
  kova_timer_start(timer, kova_ms_to_ticks(1000));
  ctx->clients.push_back(WsClientCtx{c, timer});
  KOVA_LOG_I(TAG, "Open");
}

void websocket_test_on_wakeup(mg_connection* c, const void* data, size_t length) {
  KOVA_LOG_I(TAG, "Wakeup");
  mg_ws_send(c, data, length, WEBSOCKET_OP_TEXT);
}

void websocket_test_on_message(mg_connection* c, mg_ws_message* message) {
  KOVA_LOG_I(TAG, "Msg flags: %02X len: %u", message->flags, static_cast<unsigned>(message->data.len));
  // Bit 0 is set in the text opcode 1 and clear in the binary opcode 2: a message with flags 0x82
  // is logged but not echoed.
  if ((message->flags & 1) == 0) return;
  std::string shown(message->data.buf, std::min(message->data.len, kLoggedText));
  std::replace_if(
      shown.begin(), shown.end(), [](char ch) { return ch < 0x20 || ch == 0x7f; }, '?');
  KOVA_LOG_I(TAG, "%s", shown.c_str());
  // The echo uses the message, not the log's copy: 200 bytes log as 128 but go back whole.
  mg_ws_send(c, message->data.buf, message->data.len, WEBSOCKET_OP_TEXT);
}

void websocket_test_on_close(mg_connection* c) {
  ConnectionContext* connection = http_connection_context(c);
  auto* ctx = static_cast<WsTestCtx*>(connection->context);
  auto it = std::find_if(ctx->clients.begin(), ctx->clients.end(), [c](const WsClientCtx& e) { return e.conn == c; });
  if (it != ctx->clients.end()) {
    // The timer goes first, since the entry holds the only pointer to it.
    kova_timer_free(it->test_tmr);
    ctx->clients.erase(it);
  }
  connection->ws.on_open = nullptr;
  connection->ws.on_message = nullptr;
  connection->on_close = nullptr;
  connection->on_wakeup = nullptr;
  connection->context = nullptr;
  KOVA_LOG_I(TAG, "Close");
}

}  // namespace

void* http_websocket_alloc(void) { return new WsTestCtx{}; }

void http_websocket_free(void* context) { delete static_cast<WsTestCtx*>(context); }

bool http_websocket_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void* context) {
  static constexpr HttpWsHandlers kHandlers = {websocket_test_on_open, websocket_test_on_message,
                                               websocket_test_on_wakeup, websocket_test_on_close};
  auto* ctx = static_cast<WsTestCtx*>(context);
  if (!http_ws_is_upgrade(rest, hm)) return false;
  if (!http_api_check_access(c, hm)) {
    http_ws_refuse(c, 403, "Forbidden");
  } else if (ctx->clients.size() >= WS_TEST_MAX_CLIENTS) {
    http_ws_refuse(c, 503, "Too many clients");
  } else {
    http_ws_upgrade(c, hm, &kHandlers, ctx);
  }
  // A refusal has sent its own reply, so it counts as taken too.
  return true;
}
