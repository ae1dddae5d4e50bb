/*
 * Runs the HTTP and WebSocket server on one thread and gives the API handlers their reply and
 * upgrade helpers. Mongoose events arrive in http_event_handler, which sends a request through the
 * handler list twice, first when its headers are complete and then with the full body, and passes
 * raw data, WebSocket, wake-up and close events to the callbacks stored in the connection's
 * context. A header handler that takes over the body stops the second pass. Handlers run inside
 * the poll loop, so one that blocks holds up all other connections.
 */
#include "web_server/web_server.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "mongoose_glue.h"
#include "network/network.h"
#include "web_server/http_api/http_api.h"
#include "web_server/ws_test.h"

#define TAG "WebSrv"

namespace {

constexpr const char* kApiContentType = "Content-Type: application/json\r\n";
constexpr const char* kApiHeadersOpen = HTTP_CROSS_ORIGIN_HEADERS "Content-Type: application/json\r\n";

struct WebServer {
  HttpHandlersList handlers;  // first: the listener's user data is the root list
  mg_mgr mgr;
};
// The manager and the root list must live as long as the server, since the listener and its
// connections keep pointers to them.
WebServer web_server;

// Reached only when the "/api" row for any method, which stands before it in the table, has
// returned false. The cross-origin headers are sent only if this request was marked for them
// earlier.
bool http_api_options_callback(struct mg_str, mg_connection* c, mg_http_message*, void*) {
  mg_http_reply(c, 200, http_connection_context(c)->cross_origin ? HTTP_CROSS_ORIGIN_HEADERS : "", "%s", "");
  return true;
}

// clang-format off
const HttpHandler handlers_root[] = {
    {"/api", "*", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_root_alloc, http_api_root_free,
     http_api_root_callback, http_api_root_hdr_callback},
    {"/api", "OPTIONS", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, http_api_options_callback,
     nullptr},
    {"/ws_test", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, http_websocket_alloc, http_websocket_free,
     http_websocket_callback, nullptr},
    {"", "GET", HttpHandlerDir, "/assets/www/", nullptr, HTTP_CROSS_ORIGIN_HEADERS, nullptr, nullptr, nullptr,
     nullptr},
};
// clang-format on

bool starts_with(struct mg_str path, const char* prefix) {
  const size_t n = strlen(prefix);
  return path.len >= n && memcmp(path.buf, prefix, n) == 0;
}

// Call it only after starts_with has accepted the same prefix, or the length would wrap. One slash
// is dropped: "/api/wifi/status" behind "/api" gives "wifi/status". The result points into the
// path and is not a copy.
struct mg_str rest_of(struct mg_str path, const char* prefix) {
  const size_t n = strlen(prefix);
  struct mg_str rest = mg_str_n(path.buf + n, path.len - n);
  if (rest.len > 0 && rest.buf[0] == '/') rest = mg_str_n(rest.buf + 1, rest.len - 1);
  return rest;
}

constexpr const char* kNoPage =
    "Not found: this card has no web page. Put index.html and tavobar.js into\n"
    "/ext/apps_assets/web_server/www/ through the storage API, for example:\n"
    "  curl -X POST 'http://DEVICE/api/storage/mkdir?path=/ext/apps_assets/web_server'\n"
    "  curl -X POST 'http://DEVICE/api/storage/mkdir?path=/ext/apps_assets/web_server/www'\n"
    "  curl -X POST --data-binary @index.html "
    "'http://DEVICE/api/storage/write?path=/ext/apps_assets/web_server/www/index.html'\n"
    "  curl -X POST --data-binary @tavobar.js "
    "'http://DEVICE/api/storage/write?path=/ext/apps_assets/web_server/www/tavobar.js'\n";

// With the address the request came to (a host the server accepted).
std::string no_page_text(mg_http_message* hm) {
  const struct mg_str* host = mg_http_get_header(hm, "Host");
  const std::string address = host != nullptr && host->len > 0 ? std::string(host->buf, host->len) : "DEVICE";
  std::string text = kNoPage;
  // The search goes on behind the inserted address, so a host that itself contains "DEVICE" is not
  // replaced again, which could loop forever. The 6 is the length of that word.
  for (size_t at = text.find("DEVICE"); at != std::string::npos; at = text.find("DEVICE", at + address.size())) {
    text.replace(at, 6, address);
  }
  return text;
}

// The row's path must end in a slash, as the file name is simply appended: "/assets/www/" becomes
// "/assets/www/index.html".
bool has_page(const HttpHandler* row) {
  std::string index = row->path;
  index += "index.html";
  size_t size = 0;
  time_t mtime = 0;
  return http_fs_get()->st(index.c_str(), &size, &mtime) != 0;
}

void serve(const HttpHandler* row, mg_connection* c, mg_http_message* hm) {
  mg_http_serve_opts opts{};
  opts.root_dir = row->path;
  opts.extra_headers = row->extra_headers;
  opts.mime_types = row->mime_types_custom;
  opts.fs = http_fs_get();
  if (row->type == HttpHandlerFile) {
    mg_http_serve_file(c, hm, row->path, &opts);
  } else if (mg_strcmp(hm->uri, mg_str("/")) == 0 && !has_page(row)) {
    // A card without the page: the person at the browser learns how to put it there.
    const std::string headers = std::string(opts.extra_headers != nullptr ? opts.extra_headers : "") +
                                "Content-Type: text/plain; charset=utf-8\r\n";
    mg_http_reply(c, 404, headers.c_str(), "%s", no_page_text(hm).c_str());
  } else {
    mg_http_serve_dir(c, hm, &opts);
  }
}

// Measures first and then writes. The first vsnprintf uses up its argument list, hence the copy.
// For "%d" with 42 it returns 2; the string gets size 2, and the second call writes 3 bytes, the
// terminator landing on the string's own. A formatting error gives an empty text.
std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace

const char* http_api_headers(mg_connection* c) {
  return http_connection_context(c)->cross_origin ? kApiHeadersOpen : kApiContentType;
}

void http_reply_ok(mg_connection* c) { mg_http_reply(c, 200, http_api_headers(c), "%s", "{\"result\":\"OK\"}\n"); }

// The message is placed between the quotes unchanged, so a caller passing text from a client has
// to escape it first.
void http_reply_error(mg_connection* c, int status, const char* message) {
  mg_http_reply(c, status, http_api_headers(c), "{\"error\":\"%s\"}\n", message);
}

// The caller gives the members without the outer braces. The text is formatted in full first and
// then passed through "%s", so percent signs in the result are not read as a format again.
void http_reply_data(mg_connection* c, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string members = format_text(format, args);
  va_end(args);
  mg_http_reply(c, 200, http_api_headers(c), "{%s}\n", members.c_str());
}

void http_reply_raw(mg_connection* c, int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string body = format_text(format, args);
  va_end(args);
  mg_http_reply(c, status, http_api_headers(c), "%s", body.c_str());
}

// Call it after the reply has been queued. Clearing the buffer and the protocol handler keeps the
// rest of a refused body from being parsed as a new request, and draining closes the connection
// once the reply is sent.
void http_finish_at_headers(mg_connection* c) {
  c->recv.len = 0;  // the head and whatever body came with it
  c->pfn = nullptr;
  c->is_draining = 1;
}

void http_ws_close(mg_connection* c, uint16_t code) {
  // The close code goes out high byte first: 1000 is 0x03E8 and becomes 03 E8.
  const unsigned char body[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  mg_ws_send(c, body, sizeof body, WEBSOCKET_OP_CLOSE);
  c->is_draining = 1;
}

bool http_ws_is_upgrade(struct mg_str rest, mg_http_message* hm) {
  return rest.len == 0 && mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr;
}

// Closes after the answer, where an ordinary error reply leaves the connection open for the next
// request.
void http_ws_refuse(mg_connection* c, int status, const char* message) {
  http_reply_error(c, status, message);
  c->is_draining = 1;
}

void http_ws_upgrade(mg_connection* c, mg_http_message* hm, const HttpWsHandlers* handlers, void* context) {
  // The handlers go in only once the upgrade stands: a refused one (a bad
  // key) stays a plain connection, whose raw data handler shares the open
  // handler's slot.
  mg_ws_upgrade(c, hm, nullptr);
  if (!c->is_websocket) return;
  ConnectionContext* connection = http_connection_context(c);
  connection->ws.on_open = handlers->on_open;
  connection->ws.on_message = handlers->on_message;
  connection->on_wakeup = handlers->on_wakeup;
  connection->on_close = handlers->on_close;
  connection->context = context;
  // The open event fires inside mg_ws_upgrade, before the handler is stored, so it is called here;
  // the context is already set for it to use.
  if (handlers->on_open != nullptr) handlers->on_open(c);
}

// The context is allocated once, when the row is added, and shared by all requests that reach the
// row. New rows go to the front and are therefore searched before older ones.
void http_handler_add(HttpHandlersList* list, const HttpHandler* row) {
  void* context = row->type == HttpHandlerCustom && row->ctx_alloc != nullptr ? row->ctx_alloc() : nullptr;
  list->push_front(HttpHandlerInstance{row, context});
}

// Adds the rows from last to first, because each goes to the front; the list then has the table's
// order, which decides who is asked first.
void http_handlers_add_table(HttpHandlersList* list, const HttpHandler* rows, size_t count) {
  for (size_t i = count; i > 0; i--) http_handler_add(list, &rows[i - 1]);
}

// The first row that takes the request ends the search. A custom handler returning false passes it
// on to later matching rows, while a file or directory row always answers. False at the end means
// that nothing was sent.
bool http_handle_request(struct mg_str path, HttpHandlersList* list, mg_connection* c, mg_http_message* hm) {
  for (const HttpHandlerInstance& instance : *list) {
    const HttpHandler* row = instance.handler;
    if (!starts_with(path, row->uri) || !mg_match(hm->method, mg_str(row->method), nullptr)) continue;
    switch (row->type) {
      case HttpHandlerFile:
      case HttpHandlerDir: serve(row, c, hm); return true;
      case HttpHandlerCustom:
        if (row->on_request != nullptr && row->on_request(rest_of(path, row->uri), c, hm, instance.context)) {
          return true;
        }
        break;
      default: kova_crash(nullptr);
    }
  }
  return false;
}

// The same walk before the body is there, limited to custom rows with a header callback. False is
// the normal case: the request then waits for its body and goes through http_handle_request.
bool http_handle_headers(struct mg_str path, HttpHandlersList* list, mg_connection* c, mg_http_message* hm) {
  for (const HttpHandlerInstance& instance : *list) {
    const HttpHandler* row = instance.handler;
    if (row->type != HttpHandlerCustom || row->on_headers == nullptr) continue;
    if (!starts_with(path, row->uri) || !mg_match(hm->method, mg_str(row->method), nullptr)) continue;
    if (row->on_headers(rest_of(path, row->uri), c, hm, instance.context)) return true;
  }
  return false;
}

void http_event_handler(mg_connection* c, int event, void* data) {
  ConnectionContext* context = http_connection_context(c);
  auto* root = static_cast<HttpHandlersList*>(c->fn_data);
  switch (event) {
    case MG_EV_READ:
      // A WebSocket must be ruled out first, since its open handler occupies the same slot and
      // would be called as a data handler.
      if (!c->is_websocket && context->raw.on_data != nullptr) context->raw.on_data(c, &c->recv);
      break;
    case MG_EV_CLOSE:
      if (context->on_close != nullptr) context->on_close(c);
      break;
    case MG_EV_HTTP_HDRS: {
      auto* hm = static_cast<mg_http_message*>(data);
      context->cross_origin = false;  // each request earns it at the API's gate
      // The result is not needed: a request nobody took here comes back as MG_EV_HTTP_MSG.
      http_handle_headers(hm->uri, root, c, hm);
      break;
    }
    case MG_EV_HTTP_MSG: {
      if (context->raw.on_data != nullptr) break;  // a header handler has the body
      auto* hm = static_cast<mg_http_message*>(data);
      if (!http_handle_request(hm->uri, root, c, hm)) http_reply_error(c, 400, "Bad Request");
      break;
    }
    case MG_EV_WS_OPEN:
      if (context->ws.on_open != nullptr) context->ws.on_open(c);
      break;
    case MG_EV_WS_MSG:
    case MG_EV_WS_CTL:
      if (context->ws.on_message != nullptr) context->ws.on_message(c, static_cast<mg_ws_message*>(data));
      break;
    case MG_EV_WAKEUP: {
      auto* wake = static_cast<struct mg_str*>(data);
      if (context->on_wakeup != nullptr) context->on_wakeup(c, wake->buf, wake->len);
      break;
    }
    default: break;
  }
}

void web_srv_add_root_handlers(HttpHandlersList* list) {
  http_handlers_add_table(list, handlers_root, std::size(handlers_root));
}

mg_mgr* web_srv_get_mgr(void) { return &web_server.mgr; }

int32_t web_srv_start(void*) {
  kova_record_open(RECORD_NETWORK);
  network_init_current_thread();
  mg_log_set(MG_LL_INFO);
  mongoose_glue_init();
  mg_mgr_init(&web_server.mgr);
  // A failure is only logged: the server still answers requests, but other threads cannot wake its
  // connections.
  if (!mg_wakeup_init(&web_server.mgr)) KOVA_LOG_E(TAG, "No wake-up channel");
  web_server.handlers.clear();
  // The list is filled before the listener and the loop start, so that the first request finds its
  // rows.
  web_srv_add_root_handlers(&web_server.handlers);
  if (mg_http_listen(&web_server.mgr, "http://0.0.0.0:80", http_event_handler, &web_server.handlers) == nullptr) {
    KOVA_LOG_E(TAG, "Cannot listen on port 80");
  }
  // Never returns, so no return value is needed. A poll waits at most 1000 ms when nothing
  // happens.
  for (;;) mg_mgr_poll(&web_server.mgr, 1000);
}
