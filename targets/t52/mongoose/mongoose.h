// The web library: an event manager over lwIP's sockets with listeners,
// outgoing connections, timers and wake-ups from other threads, an HTTP/1.1
// server with file serving, WebSocket framing and JSON getters.
//
// How it works: a manager owns a list of connections, each a socket (or
// none, for a pseudo-connection) with a receive and a send buffer. One call
// of mg_mgr_poll waits in lwip_poll for the sockets, the next timer or a
// wake-up, then reads what arrived (MG_EV_READ), writes what is queued,
// runs the timers, sends MG_EV_POLL and frees connections that are closing
// (or draining with nothing left to send). Every event goes first to the
// connection's protocol handler (`pfn`: HTTP parsing, WebSocket framing),
// which turns bytes into higher events, then to the user's handler (`fn`).
// A wake-up is a datagram to the manager's own loopback UDP socket, sent
// under the stack's core lock, so any thread (a kernel timer included) can
// end a poll at once and hand data to one connection by its id.
//
// Everything that comes from the network is checked against the limits
// below; a request that breaks one gets an error reply and the connection
// closes once it is sent, a frame that breaks one closes the connection.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

// ---- Limits -----------------------------------------------------------------

#define MG_MAX_CONNECTIONS \
  12                                  // clients beyond this wait in the stack's backlog
                                      // until one closes or an idle one makes room (the
                                      // stack has 16 sockets; some stay for clients)
#define MG_MAX_RECV_SIZE (64 * 1024)  // bytes a receive buffer may hold
#define MG_MAX_HTTP_HEAD_SIZE 8192    // request line and headers
#define MG_MAX_HTTP_HEADERS 30        // headers of one message
#define MG_MAX_HTTP_BODY_SIZE (MG_MAX_RECV_SIZE - MG_MAX_HTTP_HEAD_SIZE)  // unless taken over at header time
#define MG_MAX_WS_MESSAGE_SIZE (32 * 1024)                                // one frame, or a fragmented message whole
#define MG_MAX_SEND_SIZE (96 * 1024)  // output waiting for a peer; past it the peer is dropped
#define MG_MAX_WAKEUP_SIZE 512        // data of one wake-up
#define MG_IO_SIZE 2048               // bytes read or sent at once
// Time-outs of accepted connections, so that clients that stall cannot hold
// the connections for ever: a request's head must be in whole this long
// after the connection opened or the previous reply went (else 408, or a
// plain close when nothing came); a connection that neither receives nor
// sends a byte this long is closed (not a WebSocket: its routes keep their
// own limits). With every connection taken, a new client takes the place of
// the one idle longest (waiting for a head, or stalled), if idle this long;
// else it waits. Only when WebSockets hold them all, so that none will give
// way, is a new client answered 503 (one at a time, the others waiting): its
// head is read for up to this long, the answer sent, our side shut, and what
// it still sends read and dropped for up to this long before the close, so
// that the answer is not lost to a reset.
#define MG_HEAD_TIMEOUT_MS 10000
#define MG_IDLE_TIMEOUT_MS 30000
#define MG_EVICT_IDLE_MS 1000
#define MG_BUSY_HEAD_MS 1000
#define MG_BUSY_DRAIN_MS 1000
// The per-connection user area: 32 bytes on the 32-bit device, room for the
// same eight pointers on a 64-bit host.
#define MG_DATA_SIZE (8 * sizeof(void*))

#ifdef __cplusplus
extern "C" {
#endif

// ---- Strings and buffers -------------------------------------------------------

struct mg_str {
  const char* buf;  // not zero-terminated
  size_t len;
};
struct mg_str mg_str(const char* s);  // a zero-terminated text (null: empty)
struct mg_str mg_str_n(const char* s, size_t n);
int mg_strcmp(struct mg_str a, struct mg_str b);
int mg_strcasecmp(struct mg_str a, struct mg_str b);
// Glob match of the whole text: '*' any run of characters, '#' any run
// without '/', '?' one character. Captures are not offered: `caps` is
// null, or gets an empty entry.
bool mg_match(struct mg_str str, struct mg_str pattern, struct mg_str* caps);

struct mg_iobuf {
  unsigned char* buf;
  size_t size;  // allocated
  size_t len;   // used
};
// Inserts `len` bytes at `offset` (null `data`: zeros); returns the new
// length, or 0 when the memory is not there (the buffer is unchanged).
size_t mg_iobuf_add(struct mg_iobuf* io, size_t offset, const void* data, size_t len);
// Removes `len` bytes at `offset` (clipped to what is there); returns the new length.
size_t mg_iobuf_del(struct mg_iobuf* io, size_t offset, size_t len);
void mg_iobuf_free(struct mg_iobuf* io);

// ---- Formatting ------------------------------------------------------------------
//
// printf conversions plus %M: a printer function and its arguments, e.g.
// mg_printf(c, "%M", mg_print_base64, length, bytes).
typedef void (*mg_pfn_t)(char ch, void* param);
typedef size_t (*mg_pm_t)(mg_pfn_t out, void* param, va_list* ap);
size_t mg_print_base64(mg_pfn_t out, void* param, va_list* ap);  // (int length, const void* bytes)
size_t mg_vxprintf(mg_pfn_t out, void* param, const char* fmt, va_list* ap);
size_t mg_snprintf(char* buf, size_t len, const char* fmt, ...);
size_t mg_vsnprintf(char* buf, size_t len, const char* fmt, va_list* ap);
// A heap copy (free it with free), null when out of memory.
char* mg_mprintf(const char* fmt, ...);
size_t mg_base64_encode(const unsigned char* p, size_t n, char* to, size_t dl);
// Decodes %XX and, with `is_form`, '+' as a space; -1 on a bad escape or
// when `dst` (which gets a terminating zero) is too small.
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form);
// True when no component of the path is "..".
bool mg_path_is_sane(struct mg_str path);

// ---- The hooks the system supplies --------------------------------------------
//
// The clock (ms), the random source and the log's output come from the
// system above the library (lib/mongoose_glue), as a table installed before
// the first manager; a call with none installed is a programming error.
struct mg_hooks {
  uint64_t (*millis)(void);
  bool (*random)(void* buf, size_t len);
  void (*log_prefix)(int level, const char* file, int line, const char* fname);
  void (*log)(const char* fmt, va_list* ap);
};
// Installs `hooks` (kept, not copied) for every manager; installing again
// replaces the table.
void mg_hooks_set(const struct mg_hooks* hooks);

// Through the installed hooks.
uint64_t mg_millis(void);
bool mg_random(void* buf, size_t len);
void mg_log_prefix(int level, const char* file, int line, const char* fname);
void mg_log(const char* fmt, ...);

enum { MG_LL_NONE, MG_LL_ERROR, MG_LL_INFO, MG_LL_DEBUG, MG_LL_VERBOSE };
extern int mg_log_level;
void mg_log_set(int level);
#define MG_LOG(level, args)                                 \
  do {                                                      \
    if ((level) <= mg_log_level) {                          \
      mg_log_prefix((level), __FILE__, __LINE__, __func__); \
      mg_log args;                                          \
    }                                                       \
  } while (0)
#define MG_ERROR(args) MG_LOG(MG_LL_ERROR, args)
#define MG_INFO(args) MG_LOG(MG_LL_INFO, args)
#define MG_DEBUG(args) MG_LOG(MG_LL_DEBUG, args)
#define MG_VERBOSE(args) MG_LOG(MG_LL_VERBOSE, args)

// ---- File systems ------------------------------------------------------------------

enum { MG_FS_READ = 1, MG_FS_WRITE = 2, MG_FS_DIR = 4 };
struct mg_fs {
  int (*st)(const char* path, size_t* size, time_t* mtime);  // MG_FS_* bits, 0: absent
  void (*ls)(const char* path, void (*fn)(const char* name, void* data), void* data);
  void* (*op)(const char* path, int flags);
  void (*cl)(void* fd);
  size_t (*rd)(void* fd, void* buf, size_t len);
  size_t (*wr)(void* fd, const void* buf, size_t len);
  size_t (*sk)(void* fd, size_t offset);
  bool (*mv)(const char* from, const char* to);
  bool (*rm)(const char* path);
  bool (*mkd)(const char* path);
};

// ---- Manager and connections ------------------------------------------------------

enum {
  MG_EV_ERROR,      // const char* error text
  MG_EV_OPEN,       // a new connection
  MG_EV_POLL,       // uint64_t* now, at each poll
  MG_EV_RESOLVE,    // the host name is resolved
  MG_EV_CONNECT,    // an outgoing connection is up
  MG_EV_ACCEPT,     // an incoming connection is up
  MG_EV_TLS_HS,     // the TLS handshake is done
  MG_EV_READ,       // long* bytes just read (into c->recv)
  MG_EV_WRITE,      // long* bytes just sent
  MG_EV_CLOSE,      // the connection goes
  MG_EV_HTTP_HDRS,  // struct mg_http_message*, the head has arrived
  MG_EV_HTTP_MSG,   // struct mg_http_message*, the whole message has arrived
  MG_EV_WS_OPEN,    // struct mg_http_message*, the upgrade request
  MG_EV_WS_MSG,     // struct mg_ws_message*, a whole data message
  MG_EV_WS_CTL,     // struct mg_ws_message*, a control frame
  MG_EV_MQTT_CMD,   // struct mg_mqtt_message*, any packet
  MG_EV_MQTT_MSG,   // struct mg_mqtt_message*, a PUBLISH
  MG_EV_MQTT_OPEN,  // int* CONNACK reason code
  MG_EV_SNTP_TIME,  // int64_t* milliseconds since 1970 UTC
  MG_EV_WAKEUP,     // struct mg_str* data of mg_wakeup
  MG_EV_USER,
};

struct mg_connection;
struct mg_mgr;
typedef void (*mg_event_handler_t)(struct mg_connection* c, int ev, void* ev_data);

struct mg_addr {
  uint32_t ip;    // network order
  uint16_t port;  // network order
};

struct mg_timer {
  unsigned long id;
  uint64_t period_ms;
  uint64_t expire;
  unsigned flags;
  void (*fn)(void* arg);
  void* arg;
  struct mg_timer* next;
};
enum { MG_TIMER_ONCE = 0, MG_TIMER_REPEAT = 1, MG_TIMER_RUN_NOW = 2 };

struct mg_conn_private;  // the library's own per-connection state

struct mg_connection {
  struct mg_connection* next;
  struct mg_mgr* mgr;
  struct mg_addr loc, rem;
  int fd;            // -1: no socket
  unsigned long id;  // unique within the manager, never 0
  struct mg_iobuf recv, send;
  mg_event_handler_t fn;  // the user's handler
  void* fn_data;
  mg_event_handler_t pfn;  // the protocol handler (null: raw bytes)
  void* pfn_data;
  char data[MG_DATA_SIZE];  // the user's area, zero at first
  struct mg_conn_private* priv;
  unsigned is_listening : 1;
  unsigned is_client : 1;
  unsigned is_accepted : 1;
  unsigned is_resolving : 1;
  unsigned is_connecting : 1;
  unsigned is_tls : 1;
  unsigned is_tls_hs : 1;
  unsigned is_udp : 1;
  unsigned is_websocket : 1;
  unsigned is_mqtt5 : 1;
  unsigned is_draining : 1;  // close once the send buffer is empty
  unsigned is_closing : 1;   // close at the end of this poll
  unsigned is_full : 1;      // the receive buffer is at its limit
  unsigned is_resp : 1;      // an HTTP reply is still being sent
};

struct mg_mgr {
  struct mg_connection* conns;
  unsigned long nextid;
  unsigned long timerid;
  struct mg_timer* timers;
  void* userdata;
  int wakeup_fd;         // the loopback UDP socket (-1: none)
  uint16_t wakeup_port;  // its port, network order
  void* wakeup_pcb;      // the raw sender of the other threads
  void* tls_ctx;
};

void mg_mgr_init(struct mg_mgr* mgr);
// Closes every connection (each gets MG_EV_CLOSE) and frees the timers.
void mg_mgr_free(struct mg_mgr* mgr);
// Waits at most `ms` for activity, a timer or a wake-up, then handles it.
void mg_mgr_poll(struct mg_mgr* mgr, int ms);
// Opens the wake-up channel; false when the stack has no loopback.
bool mg_wakeup_init(struct mg_mgr* mgr);
// From any thread: hands a copy of `buf` to connection `id` as MG_EV_WAKEUP
// in the manager's thread. False when the data is too long or could not be
// sent; a wake-up for a connection that has gone is dropped there.
bool mg_wakeup(struct mg_mgr* mgr, unsigned long id, const void* buf, size_t len);

// "tcp://0.0.0.0:80" (a bare "host:port" is TCP; "udp://" for datagrams).
struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// Outgoing connection; the host name is looked up through the stack's DNS
// client. MG_EV_CONNECT or MG_EV_ERROR follows.
struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// A connection without a socket, in the manager's list (wake-ups, timers).
struct mg_connection* mg_alloc_conn(struct mg_mgr* mgr);
// Queues bytes; false (and the connection closing) past MG_MAX_SEND_SIZE.
bool mg_send(struct mg_connection* c, const void* buf, size_t len);
size_t mg_printf(struct mg_connection* c, const char* fmt, ...);
size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list* ap);
// Sends MG_EV_ERROR with the text and marks the connection closing.
void mg_error(struct mg_connection* c, const char* fmt, ...);
// Runs both handlers of `c` for `ev`.
void mg_call(struct mg_connection* c, int ev, void* ev_data);

struct mg_timer* mg_timer_add(struct mg_mgr* mgr, uint64_t period_ms, unsigned flags, void (*fn)(void*), void* arg);
void mg_timer_free(struct mg_timer** head, struct mg_timer* t);

// Port from a URL ("http" 80, "https" 443, "ws" 80, "wss" 443, "mqtt" 1883,
// "mqtts" 8883, "udp"/"tcp": must be given) and its host part.
unsigned short mg_url_port(const char* url);
struct mg_str mg_url_host(const char* url);
// The path and query part ("/" when there is none).
struct mg_str mg_url_uri(const char* url);
bool mg_url_is_ssl(const char* url);

// ---- TLS ----------------------------------------------------------------------------
//
// Turns TLS on for a connected client connection (call it on MG_EV_CONNECT);
// MG_EV_TLS_HS follows the handshake, MG_EV_ERROR a failure. The peer's
// certificate must chain to `ca` and carry `name` (default: the host of the
// URL), which also goes out as SNI. `cert` and `key` (PEM or DER, may be
// empty) are the client's own. Without `ca` the connection is refused.
struct mg_tls_opts {
  struct mg_str ca;
  struct mg_str cert;
  struct mg_str key;
  struct mg_str name;
};
void mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts);

// ---- HTTP ----------------------------------------------------------------------------

struct mg_http_header {
  struct mg_str name;
  struct mg_str value;
};
struct mg_http_message {
  // A request: method, uri, query (after '?'), proto. A response: proto is
  // "HTTP/1.x", uri the status code and method the reason text.
  struct mg_str method, uri, query, proto;
  struct mg_http_header headers[MG_MAX_HTTP_HEADERS];
  struct mg_str body;     // what has arrived of it (all of it in MG_EV_HTTP_MSG)
  struct mg_str head;     // request line and headers with the blank line
  struct mg_str message;  // head and body
};
// Length of the head (> 0), 0 when it is not all there yet, -1 when it is
// malformed. Fills `hm` (its body from what follows the head in `s`).
int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm);
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name);
// Copies the decoded variable `name` of a query or form text into `dst`;
// its length, 0 when absent or empty, -1 when it does not decode, -3 when
// `dst` is too small.
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len);
int mg_http_status(const struct mg_http_message* hm);
// Content-Length as parsed: -1 without one.
long long mg_http_content_length(const struct mg_http_message* hm);

struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// An HTTP/1.0 client connection: send the request on MG_EV_CONNECT; the
// response gives MG_EV_HTTP_HDRS once its head is in (clear `pfn` there to
// take the body as raw bytes) and MG_EV_HTTP_MSG once it is whole (by its
// Content-Length, or at the close). Chunked responses are refused; a body
// held whole may not pass MG_MAX_RECV_SIZE.
struct mg_connection* mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// Status line, `headers` (each ending "\r\n", may be null), Content-Length
// and the formatted body.
void mg_http_reply(struct mg_connection* c, int status_code, const char* headers, const char* fmt, ...);

struct mg_http_serve_opts {
  const char* root_dir;       // folder of mg_http_serve_dir
  const char* ssi_pattern;    // not offered: must be null
  const char* extra_headers;  // added to each reply
  const char* mime_types;     // "ext=type,ext=type" ("*=type": every file) before the built-in table
  const char* page404;        // not offered: must be null
  struct mg_fs* fs;           // the file system (required)
};
// GET and HEAD: the file, streamed from the file system, or 404.
void mg_http_serve_file(struct mg_connection* c, struct mg_http_message* hm, const char* path,
                        const struct mg_http_serve_opts* opts);
// The request's path below root_dir (decoded, ".." refused); a folder gives
// its index.html or a listing.
void mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm, const struct mg_http_serve_opts* opts);

// ---- WebSocket -----------------------------------------------------------------------

enum {
  WEBSOCKET_OP_CONTINUE = 0,
  WEBSOCKET_OP_TEXT = 1,
  WEBSOCKET_OP_BINARY = 2,
  WEBSOCKET_OP_CLOSE = 8,
  WEBSOCKET_OP_PING = 9,
  WEBSOCKET_OP_PONG = 10,
};
struct mg_ws_message {
  struct mg_str data;
  uint8_t flags;  // the first frame's first byte: FIN and opcode
};
// Answers the upgrade request (with the formatted extra headers, fmt may be
// null) and sends MG_EV_WS_OPEN; without "Sec-WebSocket-Key" replies 400.
void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...);
size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op);

// One frame's parse, for the framing and its fuzz target: fills the header
// fields and returns the frame's whole length, 0 when more bytes are needed,
// -1 when it is malformed or over the limit.
struct mg_ws_frame {
  uint8_t flags;  // first byte
  bool masked;
  uint8_t mask[4];
  size_t header_len;
  uint64_t payload_len;
};
long mg_ws_parse_frame(const unsigned char* buf, size_t len, struct mg_ws_frame* frame);

// ---- SNTP ----------------------------------------------------------------------------
//
// "udp://host:123": a request goes out once connected; the reply gives
// MG_EV_SNTP_TIME (milliseconds since 1970 UTC) and the connection closes.
// A reply that is short, not from a server, unsynchronised or not an answer
// to our request gives MG_EV_ERROR and closes.
struct mg_connection* mg_sntp_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
void mg_sntp_request(struct mg_connection* c);

// ---- MQTT -----------------------------------------------------------------------------

enum {
  MQTT_CMD_CONNECT = 1,
  MQTT_CMD_CONNACK = 2,
  MQTT_CMD_PUBLISH = 3,
  MQTT_CMD_PUBACK = 4,
  MQTT_CMD_PUBREC = 5,
  MQTT_CMD_PUBREL = 6,
  MQTT_CMD_PUBCOMP = 7,
  MQTT_CMD_SUBSCRIBE = 8,
  MQTT_CMD_SUBACK = 9,
  MQTT_CMD_UNSUBSCRIBE = 10,
  MQTT_CMD_UNSUBACK = 11,
  MQTT_CMD_PINGREQ = 12,
  MQTT_CMD_PINGRESP = 13,
  MQTT_CMD_DISCONNECT = 14,
  MQTT_CMD_AUTH = 15,
};
enum {
  MQTT_PROP_PAYLOAD_FORMAT_INDICATOR = 0x01,
  MQTT_PROP_MESSAGE_EXPIRY_INTERVAL = 0x02,
  MQTT_PROP_CONTENT_TYPE = 0x03,
  MQTT_PROP_RESPONSE_TOPIC = 0x08,
  MQTT_PROP_CORRELATION_DATA = 0x09,
  MQTT_PROP_SUBSCRIPTION_IDENTIFIER = 0x0B,
  MQTT_PROP_SESSION_EXPIRY_INTERVAL = 0x11,
  MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER = 0x12,
  MQTT_PROP_SERVER_KEEP_ALIVE = 0x13,
  MQTT_PROP_AUTHENTICATION_METHOD = 0x15,
  MQTT_PROP_AUTHENTICATION_DATA = 0x16,
  MQTT_PROP_REQUEST_PROBLEM_INFORMATION = 0x17,
  MQTT_PROP_WILL_DELAY_INTERVAL = 0x18,
  MQTT_PROP_REQUEST_RESPONSE_INFORMATION = 0x19,
  MQTT_PROP_RESPONSE_INFORMATION = 0x1A,
  MQTT_PROP_SERVER_REFERENCE = 0x1C,
  MQTT_PROP_REASON_STRING = 0x1F,
  MQTT_PROP_RECEIVE_MAXIMUM = 0x21,
  MQTT_PROP_TOPIC_ALIAS_MAXIMUM = 0x22,
  MQTT_PROP_TOPIC_ALIAS = 0x23,
  MQTT_PROP_MAXIMUM_QOS = 0x24,
  MQTT_PROP_RETAIN_AVAILABLE = 0x25,
  MQTT_PROP_USER_PROPERTY = 0x26,
  MQTT_PROP_MAXIMUM_PACKET_SIZE = 0x27,
  MQTT_PROP_WILDCARD_SUBSCRIPTION_AVAILABLE = 0x28,
  MQTT_PROP_SUBSCRIPTION_IDENTIFIER_AVAILABLE = 0x29,
  MQTT_PROP_SHARED_SUBSCRIPTION_AVAILABLE = 0x2A,
};
enum { MQTT_OK, MQTT_INCOMPLETE, MQTT_MALFORMED };

struct mg_mqtt_prop {
  uint8_t id;
  uint32_t iv;        // numbers
  struct mg_str key;  // user property name
  struct mg_str val;  // strings, binary data, user property value
};
struct mg_mqtt_opts {
  struct mg_str user, pass, client_id;
  struct mg_str topic, message;  // PUBLISH and SUBSCRIBE; for CONNECT the will
  uint8_t qos;                   // 0 to 2
  uint8_t version;               // 4 (3.1.1, the default) or 5
  uint16_t keepalive;            // seconds; 0: no PINGREQ
  uint16_t retransmit_id;        // PUBLISH again with this id and DUP set
  bool retain;
  bool clean;                  // clean start
  struct mg_mqtt_prop* props;  // MQTT 5 properties of the packet
  size_t num_props;
  struct mg_mqtt_prop* will_props;
  size_t num_will_props;
};
struct mg_mqtt_message {
  struct mg_str topic, data;
  struct mg_str dgram;  // the whole packet
  uint16_t id;          // packet identifier (0: none)
  uint8_t cmd;          // MQTT_CMD_*
  uint8_t qos;
  uint8_t ack;         // CONNACK/PUBACK... reason code, SUBACK's last code
  size_t props_start;  // offset of the properties in dgram
  size_t props_size;
};

// Connects and sends CONNECT (it goes once the connection and any TLS are
// up). MG_EV_MQTT_OPEN gives CONNACK's code (the connection closes unless
// 0), MG_EV_MQTT_CMD every packet, MG_EV_MQTT_MSG every PUBLISH (acked here
// for QoS 1 and 2). A malformed packet closes the connection. MQTT 5's
// CONNECT carries MG_MAX_RECV_SIZE as the Maximum Packet Size unless the
// options name one, so the broker drops larger messages for this client; a
// larger packet that comes all the same gets DISCONNECT "packet too large"
// (MQTT 5), MG_EV_ERROR, and the connection closes once that has gone.
struct mg_connection* mg_mqtt_connect(struct mg_mgr* mgr, const char* url, const struct mg_mqtt_opts* opts,
                                      mg_event_handler_t fn, void* fn_data);
void mg_mqtt_login(struct mg_connection* c, const struct mg_mqtt_opts* opts);
// Returns the packet id (0 for QoS 0).
uint16_t mg_mqtt_pub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
void mg_mqtt_sub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
void mg_mqtt_ping(struct mg_connection* c);
void mg_mqtt_disconnect(struct mg_connection* c, const struct mg_mqtt_opts* opts);
// Walks a message's properties: the next offset (start at 0), 0 at the end.
size_t mg_mqtt_next_prop(struct mg_mqtt_message* m, struct mg_mqtt_prop* prop, size_t ofs);
// One packet from a broker: MQTT_OK (its length in m->dgram), MQTT_INCOMPLETE
// or MQTT_MALFORMED (lengths, flags, property blocks all checked).
int mg_mqtt_parse(const uint8_t* buf, size_t len, uint8_t version, struct mg_mqtt_message* m);

// ---- JSON (through cJSON) ------------------------------------------------------------
//
// Paths: "$" the whole value, "$.a.b", "$.list[2]".
// Offset of the value at `path` in `json` (its length in *toklen), or -1.
int mg_json_get(struct mg_str json, const char* path, int* toklen);
bool mg_json_get_num(struct mg_str json, const char* path, double* v);
bool mg_json_get_bool(struct mg_str json, const char* path, bool* v);
long mg_json_get_long(struct mg_str json, const char* path, long dflt);
// A heap copy of the string value (free it with free), null if absent.
char* mg_json_get_str(struct mg_str json, const char* path);

#ifdef __cplusplus
}
#endif
