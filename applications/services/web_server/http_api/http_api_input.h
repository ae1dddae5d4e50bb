// /api/input: a remote client acts as the device's keys. POST taps one key
// (?key= the first name that begins with the text); a WebSocket upgrade
// holds keys down and lets them go with messages such as {"ok":1} and
// {"ok":0}. The keys the web holds are shared by every input connection,
// and closing any of them lets them all go. At most
// HTTP_API_INPUT_MAX_CLIENTS sockets at once; a message longer than
// HTTP_API_WS_MESSAGE_MAX closes its socket (1009).
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/input.h"
#include "mongoose.h"

constexpr size_t HTTP_API_INPUT_KEY_COUNT = 10;
constexpr size_t HTTP_API_INPUT_MAX_CLIENTS = 4;

typedef struct {
  const char* name;
  InputKey key;
} HttpApiInputKey;

// The web's names, in the order a name prefix is looked up. "up" and
// "down" cross: "up" is the Down key.
extern const HttpApiInputKey input_keys[HTTP_API_INPUT_KEY_COUNT];

// What a message asks of each row of input_keys: 1 hold, 0 let go, -1
// leave as it is. False when the message is no JSON value (the socket
// closes then).
bool http_api_input_read_message(struct mg_str message, int8_t wanted[HTTP_API_INPUT_KEY_COUNT]);
// The row whose name begins with `prefix` (not empty), or -1.
int http_api_input_find_key(struct mg_str prefix);

void* http_api_input_alloc(void);
void http_api_input_free(void* context);
bool http_api_input_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);
