/*
 * Turns WebSocket messages and POST requests into key presses, releases and taps on the input
 * service. A message is first read into one wish per row of input_keys, and the message handler
 * then acts on the rows whose wish differs from the shared held state. That state lives in one
 * context used by all input sockets, so two clients holding the same key count as one press and
 * either can release it. The context opens the input record when a key first has to move and
 * closes it when freed.
 */
#include "web_server/http_api/http_api_input.h"

#include <cstdio>
#include <cstring>

#include "kova/core/log.h"
#include "kova/core/record.h"
#include "web_server/web_server.h"

#define TAG "HttpInput"

// clang-format off
const HttpApiInputKey input_keys[HTTP_API_INPUT_KEY_COUNT] = {
    {"up", InputKeyDown},     {"down", InputKeyUp},       {"ok", InputKeyOk},   {"back", InputKeyBack},
    {"start", InputKeyStart}, {"tavo", InputKeyTavo},     {"custom", InputKeyCustom},
    {"off", InputKeyOff},     {"apps", InputKeyApps},     {"settings", InputKeySettings},
};
// clang-format on

namespace {

struct InputKeyState {
  Input* input;                          // opened at the first request
  bool state[HTTP_API_INPUT_KEY_COUNT];  // held through the web
  size_t clients;                        // open input sockets
};

Input* input_of(InputKeyState* ctx) {
  if (ctx->input == nullptr) ctx->input = static_cast<Input*>(kova_record_open(RECORD_INPUT));
  return ctx->input;
}

void input_websocket_on_message(mg_connection* c, mg_ws_message* message) {
  auto* ctx = static_cast<InputKeyState*>(http_connection_context(c)->context);
  // Pings and pongs keep a socket alive; the library answers pings itself.
  const int op = message->flags & 0x0F;
  if (op == WEBSOCKET_OP_PING || op == WEBSOCKET_OP_PONG) return;
  if (message->data.len > HTTP_WS_MESSAGE_MAX) {
    http_ws_close(c, 1009);
    return;
  }
  int8_t wanted[HTTP_API_INPUT_KEY_COUNT];
  if (!http_api_input_read_message(message->data, wanted)) {
    c->is_draining = 1;
    return;
  }
  // Only a change reaches the input service: a second {"ok":1} while ok is held does nothing, so
  // presses and releases stay paired.
  for (size_t i = 0; i < HTTP_API_INPUT_KEY_COUNT; i++) {
    if (wanted[i] == 1 && !ctx->state[i]) {
      input_key_press(input_of(ctx), input_keys[i].key);
      ctx->state[i] = true;
    } else if (wanted[i] == 0 && ctx->state[i]) {
      input_key_release(input_of(ctx), input_keys[i].key);
      ctx->state[i] = false;
    }
  }
}

void input_websocket_on_close(mg_connection* c) {
  ConnectionContext* connection = http_connection_context(c);
  auto* ctx = static_cast<InputKeyState*>(connection->context);
  // Clearing each flag after its release keeps the close of another socket from releasing the key
  // a second time.
  for (size_t i = 0; i < HTTP_API_INPUT_KEY_COUNT; i++) {
    if (ctx->state[i]) input_key_release(input_of(ctx), input_keys[i].key);
    ctx->state[i] = false;
  }
  if (ctx->clients > 0) ctx->clients--;
  connection->ws.on_message = nullptr;
  connection->on_close = nullptr;
  connection->context = nullptr;
  KOVA_LOG_I(TAG, "WS close");
}

}  // namespace

bool http_api_input_read_message(struct mg_str message, int8_t wanted[HTTP_API_INPUT_KEY_COUNT]) {
  int length = 0;
  // The path "$" stands for the whole message, so broken JSON is refused here, while valid JSON
  // that names none of the keys passes and changes nothing.
  if (message.len == 0 || mg_json_get(message, "$", &length) < 0 || length <= 0) return false;
  for (size_t i = 0; i < HTTP_API_INPUT_KEY_COUNT; i++) {
    char path[16];
    std::snprintf(path, sizeof path, "$.%s", input_keys[i].name);
    double value = -1;
    if (!mg_json_get_num(message, path, &value)) value = -1;
    // Exactly 1 and 0 count: {"ok":1,"back":0.5} gives 1 for ok, and -1 for back and for every
    // absent key.
    wanted[i] = value == 1 ? 1 : value == 0 ? 0 : -1;
  }
  return true;
}

// The first match in table order wins: "s" gives row 4, start, although settings in row 9 fits
// too. An empty prefix would match row 0, so it is refused first.
int http_api_input_find_key(struct mg_str prefix) {
  if (prefix.len == 0) return -1;
  for (size_t i = 0; i < HTTP_API_INPUT_KEY_COUNT; i++) {
    const size_t n = std::strlen(input_keys[i].name);
    if (prefix.len <= n && std::memcmp(input_keys[i].name, prefix.buf, prefix.len) == 0) return static_cast<int>(i);
  }
  return -1;
}

void* http_api_input_alloc(void) { return new InputKeyState{}; }

void http_api_input_free(void* context) {
  auto* ctx = static_cast<InputKeyState*>(context);
  if (ctx->input != nullptr) kova_record_close(RECORD_INPUT);
  delete ctx;
}

bool http_api_input_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void* context) {
  auto* ctx = static_cast<InputKeyState*>(context);
  if (rest.len != 0) return false;
  const bool get = mg_strcmp(hm->method, mg_str("GET")) == 0;
  if (get && mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr) {
    static constexpr HttpWsHandlers kHandlers = {nullptr, input_websocket_on_message, nullptr,
                                                 input_websocket_on_close};
    if (ctx->clients >= HTTP_API_INPUT_MAX_CLIENTS) {
      http_ws_refuse(c, 400, "Exceed max clients count");
    } else {
      ctx->clients++;
      http_ws_upgrade(c, hm, &kHandlers, ctx);
    }
    return true;
  }
  if (mg_strcmp(hm->method, mg_str("POST")) == 0) {
    // Nine characters and the terminator hold the longest name, settings; a missing, empty or
    // longer key leaves row at -1 and is answered with 400.
    char name[10];
    const int n = hm->query.len > 0 ? mg_http_get_var(&hm->query, "key", name, sizeof name) : 0;
    const int row = n > 0 ? http_api_input_find_key(mg_str_n(name, static_cast<size_t>(n))) : -1;
    if (row < 0) {
      http_reply_error(c, 400, "Bad Request");
    } else {
      input_key_toggle(input_of(ctx), input_keys[row].key);
      http_reply_ok(c);
    }
    return true;
  }
  http_reply_error(c, 405, "Method Not Allowed");
  return true;
}
