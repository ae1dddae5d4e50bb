// What the library's parts share and its users do not see.
#pragma once

#include "mongoose.h"

// raw_recv/mg_tls_recv results besides a byte count.
constexpr long MG_IO_WAIT = -1;
constexpr long MG_IO_ERR = -2;
constexpr long MG_IO_CLOSED = -3;

struct mg_conn_private {
  // Accepted connections: the last byte in or out; whether the connection
  // waits for a request's head (nothing is owed to it), and since when (kept
  // by the HTTP protocol at each poll).
  uint64_t last_io;
  bool head_wait;
  uint64_t head_since;
  // A client past the connection limit, told the device is busy (mg_core.cpp):
  // where it is, the bytes of its head read and the part of the blank line
  // that ends it seen, and since when it is in this phase.
  uint8_t busy;  // 0: not such a client
  size_t busy_read;
  uint8_t busy_end;
  uint64_t busy_since;
  // HTTP: the head of the current request has been reported.
  bool http_hdrs_reported;
  bool http_close_after;  // the request asked for the connection to close
  // WebSocket: a fragmented message being put together.
  mg_iobuf ws_frag;
  uint8_t ws_frag_flags;
  bool ws_in_frag;
  // A file being sent by mg_http_serve_file.
  mg_fs* fs;
  void* fd;
  uint64_t file_left;
  // SNTP: the tag of the request and when it went.
  unsigned char sntp_origin[8];
  bool sntp_sent;
  uint64_t sntp_sent_at;
  // MQTT: the protocol level, keep-alive (s), last packet out, last id.
  uint8_t mqtt_version;
  uint16_t mqtt_keepalive;
  uint64_t mqtt_last_sent;
  uint16_t mqtt_next_id;
  // TLS (mg_tls.cpp), and the host an outgoing connection was made to.
  void* tls;
  char host[128];
};

// Milliseconds from `then` to `now` on the library's clock. A stamp read
// after `now` was (later in the same poll) counts as no time, never as a
// difference wrapped round.
inline uint64_t mg_ms_since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Ensures room for `size` bytes without changing the length.
bool mg_iobuf_reserve(mg_iobuf* io, size_t size);

// Fed by the poll before writing: the rest of a file being served.
void mg_conn_fill_send(mg_connection* c);
// True while the connection has output that is not in its send buffer.
bool mg_conn_wants_write(const mg_connection* c);
// Frees what the parts keep per connection (files, fragments, TLS).
void mg_conn_private_free(mg_connection* c);

// TLS over the connection's socket (mg_tls.cpp).
long mg_tls_recv(mg_connection* c, void* buf, size_t len);
long mg_tls_send(mg_connection* c, const void* buf, size_t len);
size_t mg_tls_pending(const mg_connection* c);
void mg_tls_handshake(mg_connection* c);
bool mg_tls_wants_write(const mg_connection* c);
void mg_tls_free(mg_connection* c);
void mg_tls_ctx_free(mg_mgr* mgr);

// Makes an accepted connection a client told the device is busy (its head
// read, the 503, the drain; mg_core.cpp), from `now` on; the listener's
// handlers never see it (the fuzz target drives it without a socket).
void mg_busy_start(mg_connection* c, uint64_t now);

// The HTTP server's protocol handler: requests, then WebSocket frames after
// an upgrade (the fuzz targets drive it without a socket).
void mg_http_protocol(mg_connection* c, int ev, void* ev_data);
// The HTTP client's protocol handler: a response's head, then its body
// (the fuzz target of the fetch client drives it without a socket).
void mg_http_client_protocol(mg_connection* c, int ev, void* ev_data);
// The MQTT client's protocol handler (the fuzz target drives it too).
void mg_mqtt_protocol(mg_connection* c, int ev, void* ev_data);
// The SNTP client's protocol handler: one request, one reply read (the fuzz
// target drives it too).
void mg_sntp_protocol(mg_connection* c, int ev, void* ev_data);
