// The web server "WebSrv": HTTP and WebSocket on TCP port 80 of every
// interface, in one thread inside the web library's poll loop.
//
// How it works. Constant route tables of HttpHandler rows are turned at
// start into lists of handler instances (row and context). Every request is
// matched against the root list in table order twice: at header time
// (Custom rows with a header handler only, so uploads can take the body as
// it streams) and once the whole request is in. A Custom row takes the rest
// of the path after its prefix (less one leading "/") and may dispatch
// again over a list of its own, one level per path segment. A request that
// no row takes gets 400 "Bad Request". Handlers that keep a connection (a
// WebSocket, a streamed body) fill its ConnectionContext, which the server's
// event handler reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>

#include "mongoose.h"

typedef enum : uint8_t {
  HttpHandlerCustom = 0,
  HttpHandlerFile = 1,
  HttpHandlerDir = 2,
} HttpHandlerType;

// Returns true when it took the request.
typedef bool (*HttpHandlerCallback)(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                                    void* context);

typedef struct {
  const char* uri;     // a path prefix; "" matches every path
  const char* method;  // a glob of the library's matcher: "*", "GET", ...
  HttpHandlerType type;
  // File and Dir rows.
  const char* path;
  const char* mime_types_custom;
  const char* extra_headers;
  // Custom rows.
  void* (*ctx_alloc)(void);
  void (*ctx_free)(void* context);
  HttpHandlerCallback on_request;
  HttpHandlerCallback on_headers;  // may be null
} HttpHandler;

typedef struct {
  const HttpHandler* handler;
  void* context;
} HttpHandlerInstance;

typedef std::forward_list<HttpHandlerInstance> HttpHandlersList;

// Laid over each connection's user area (zero for a new connection).
typedef struct {
  union {
    struct {
      void (*on_open)(struct mg_connection* c);
      void (*on_message)(struct mg_connection* c, struct mg_ws_message* message);
    } ws;
    struct {
      void (*on_data)(struct mg_connection* c, struct mg_iobuf* recv);
    } raw;
  };
  void (*on_close)(struct mg_connection* c);
  void (*on_wakeup)(struct mg_connection* c, const void* data, size_t length);
  void* context;
  // Set by the API's gate: the replies of this request may carry the
  // cross-origin headers.
  bool cross_origin;
} ConnectionContext;

static_assert(sizeof(ConnectionContext) <= MG_DATA_SIZE, "the connection's user area is too small");

inline ConnectionContext* http_connection_context(struct mg_connection* c) {
  return reinterpret_cast<ConnectionContext*>(c->data);
}

int32_t web_srv_start(void* p);
// The server's manager, for mg_wakeup from other threads.
struct mg_mgr* web_srv_get_mgr(void);

// Pushes {row, its context}; call from the last row of a table to the first.
void http_handler_add(HttpHandlersList* list, const HttpHandler* row);
// Adds a whole table so that the list runs in table order.
void http_handlers_add_table(HttpHandlersList* list, const HttpHandler* rows, size_t count);
bool http_handle_request(struct mg_str path, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm);
bool http_handle_headers(struct mg_str path, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm);
void http_event_handler(struct mg_connection* c, int event, void* data);

// The root routes (table order) with the API root's context built; used by
// the service and by tests that run a server of their own.
void web_srv_add_root_handlers(HttpHandlersList* list);

// The cross-origin lines of every API reply the gate let through with them.
// clang-format off
#define HTTP_CROSS_ORIGIN_HEADERS                                           \
  "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n" \
  "Access-Control-Allow-Headers: *\r\n"
// clang-format on

// API replies: the API's headers and one of its three JSON bodies.
void http_reply_ok(struct mg_connection* c);
void http_reply_error(struct mg_connection* c, int status, const char* message);
// "{%s}\n" around the members that `format` makes.
void http_reply_data(struct mg_connection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The API's headers with another body (the body's own format).
void http_reply_raw(struct mg_connection* c, int status, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The API's headers for this connection (with or without the cross-origin lines).
const char* http_api_headers(struct mg_connection* c);
// The longest message the API's own WebSockets take (their messages are
// small JSON texts); a longer one closes the socket with 1009.
constexpr size_t HTTP_WS_MESSAGE_MAX = 256;
// Closes a WebSocket with a close frame carrying `code`; the connection
// goes once the frame has been sent.
void http_ws_close(struct mg_connection* c, uint16_t code);
// The callbacks a WebSocket route gives each connection it upgrades (null:
// none), laid into the connection's context.
typedef struct {
  void (*on_open)(struct mg_connection* c);
  void (*on_message)(struct mg_connection* c, struct mg_ws_message* message);
  void (*on_wakeup)(struct mg_connection* c, const void* data, size_t length);
  void (*on_close)(struct mg_connection* c);
} HttpWsHandlers;
// A WebSocket asked for at the route itself: nothing after it, and the
// upgrade's key header.
bool http_ws_is_upgrade(struct mg_str rest, struct mg_http_message* hm);
// Refuses an upgrade: the error reply, then the connection closes.
void http_ws_refuse(struct mg_connection* c, int status, const char* message);
// Answers the upgrade; once it stands, installs `handlers` with `context`
// and calls their on_open. A refused upgrade installs nothing.
void http_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const HttpWsHandlers* handlers,
                     void* context);
// Ends a request at header time: the head is dropped, no more HTTP is
// parsed, and the connection closes once the answer has gone.
void http_finish_at_headers(struct mg_connection* c);
