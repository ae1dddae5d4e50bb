// "/ws_test": a WebSocket that echoes text messages and sends "Tick" once a
// second from a kernel timer, through the library's wake-up call, to try the
// server's WebSocket path and its hand-over from other threads. It follows
// the API's access check and takes at most WS_TEST_MAX_CLIENTS at once.
#pragma once

#include <cstddef>

#include "mongoose.h"

constexpr size_t WS_TEST_MAX_CLIENTS = 4;

void* http_websocket_alloc(void);
void http_websocket_free(void* context);
bool http_websocket_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);
