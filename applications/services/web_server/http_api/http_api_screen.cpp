/*
 * Serves single display frames over HTTP and streams compressed ones to WebSocket clients. The
 * server's thread runs the connection handlers, while one capture thread, started for the first
 * client and joined after the last, fills a frame buffer they share. The mutex covers that buffer,
 * changes to the client list, the counters and the display to capture. The capture thread never
 * sends: it wakes connections by id, and the wake-up handler chooses between a frame, a ping and
 * closing by the client's state. Heartbeat timers use the same wake-up, so pings leave from that
 * handler too.
 */
#include "web_server/http_api/http_api_screen.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "gui/gui.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/mutex.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "network/network.h"
#include "toolbox/rle/rle.h"
#include "web_server/web_server.h"

#define TAG "HttpScreen"

namespace {

constexpr uint32_t kHeartbeatMs = 10000;
constexpr uint32_t kFramePeriodMs = 100;
constexpr uint32_t kMutexTryMs = 10;
constexpr const char* kFrameHeaders = "Content-Type: image/bmp\r\n";

// A client starts Idle, turns Active by choosing a display or by sending a ping or pong, and is
// moved to RequestingPing by its timer. The wake-up handler then sends the ping and sets
// WaitingPong; if the timer fires again before an answer, the state becomes Invalid and the next
// wake-up closes the connection. A client that connects at 0 s and stays silent is pinged at about
// 10 s and closed at about 20 s.
typedef enum : uint8_t {
  StreamClientStateIdle = 0,
  StreamClientStateActive = 1,
  StreamClientStateRequestingPing = 2,
  StreamClientStateWaitingPong = 3,
  StreamClientStateInvalid = 4,
} StreamClientState;

typedef enum : uint8_t {
  ApiStreamingModeIdle = 0,
  ApiStreamingModeSingleScreen = 1,
  ApiStreamingModeDualScreen = 2,
} ApiStreamingMode;

struct ApiStreamingCtx;

struct StreamClientCtx {
  mg_connection* conn;
  unsigned long conn_id;  // what the capture thread wakes, never the connection itself
  mg_timer* heartbeat_timer;
  uint8_t display_id;  // a GuiDisplayId, or GuiDisplayIdMax for none yet
  StreamClientState state;
  ApiStreamingCtx* context;
};

// One for all stream clients. The two counters cover only clients that chose a display, so
// together they can be less than the length of the list.
struct ApiStreamingCtx {
  std::list<StreamClientCtx*> clients;
  uint8_t front_clients_count;
  uint8_t back_clients_count;
  ApiStreamingMode mode;
  KovaMutex* mutex;
  KovaThread* thread;
  volatile bool stop;
  Gui* gui;
  uint8_t display_id;  // captured next
  size_t frame_size;   // bytes in compressed_buffer
  uint8_t* compressed_buffer;
  uint8_t* raw_buffer;
};

// Copies a display's frame as the stream sends it; GUI lock held.
size_t copy_frame(Gui* gui, uint8_t display, uint8_t* out) {
  const uint8_t* frame = gui_display_get_frame_buffer(gui, static_cast<GuiDisplayId>(display));
  if (display == GuiDisplayIdFront) {
    std::memcpy(out, frame, HTTP_API_STREAM_FRONT_FRAME);
    return HTTP_API_STREAM_FRONT_FRAME;
  }
  http_api_screen_pack_back(frame, kGuiBackFrameSize, out);
  return HTTP_API_STREAM_BACK_FRAME;
}

// Gives up after kMutexTryMs. A frame may be dropped on false, but callers that change the list or
// the counters loop until it succeeds.
bool lock(ApiStreamingCtx* ctx) {
  return kova_mutex_acquire(ctx->mutex, kova_ms_to_ticks(kMutexTryMs)) == KovaStatusOk;
}
void unlock(ApiStreamingCtx* ctx) { kova_mutex_release(ctx->mutex); }

void set_mode(ApiStreamingCtx* ctx) {
  ctx->mode = ctx->front_clients_count > 0 && ctx->back_clients_count > 0 ? ApiStreamingModeDualScreen
                                                                          : ApiStreamingModeSingleScreen;
}

// GuiDisplayIdMax matches neither display, so counting off a client that had chosen none changes
// nothing. A move from front to back takes two calls, -1 for front and +1 for back.
void count(ApiStreamingCtx* ctx, uint8_t display, int delta) {
  if (display == GuiDisplayIdFront) ctx->front_clients_count = static_cast<uint8_t>(ctx->front_clients_count + delta);
  if (display == GuiDisplayIdBack) ctx->back_clients_count = static_cast<uint8_t>(ctx->back_clients_count + delta);
}

int32_t api_streaming_frame_update_thread(void* context) {
  auto* ctx = static_cast<ApiStreamingCtx*>(context);
  network_init_current_thread();
  while (!ctx->stop) {
    // A failed try goes back to the loop condition, so a stop request is noticed even while the
    // mutex is busy.
    if (!lock(ctx)) continue;
    gui_lock(ctx->gui);
    const size_t raw = copy_frame(ctx->gui, ctx->display_id, ctx->raw_buffer);
    gui_unlock(ctx->gui);
    const size_t block = ctx->display_id == GuiDisplayIdFront ? 3 : 2;
    size_t encoded = 0;
    if (rle_compress(ctx->raw_buffer, raw, ctx->compressed_buffer, HTTP_API_STREAM_COMPRESSED, block, &encoded)) {
      ctx->frame_size = encoded;
      for (StreamClientCtx* client : ctx->clients) {
        if (client->display_id == ctx->display_id) mg_wakeup(web_srv_get_mgr(), client->conn_id, nullptr, 0);
      }
    } else {
      ctx->frame_size = 0;
    }
    unlock(ctx);
    // Sleeping with the mutex held would make the send handler's 10 ms tries fail, and the woken
    // clients would miss the frame.
    kova_delay_ms(kFramePeriodMs);
    if (lock(ctx)) {
      if (ctx->mode == ApiStreamingModeDualScreen) {
        ctx->display_id = ctx->display_id == GuiDisplayIdFront ? GuiDisplayIdBack : GuiDisplayIdFront;
      } else if (ctx->mode == ApiStreamingModeSingleScreen) {
        ctx->display_id = ctx->front_clients_count == 0 ? GuiDisplayIdBack : GuiDisplayIdFront;
      }
      unlock(ctx);
    }
    std::memset(ctx->raw_buffer, 0, HTTP_API_STREAM_BACK_FRAME);
  }
  network_deinit_current_thread();
  return 0;
}

void capture_start(ApiStreamingCtx* ctx) {
  ctx->gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  ctx->raw_buffer = static_cast<uint8_t*>(malloc(HTTP_API_STREAM_BACK_FRAME));
  ctx->compressed_buffer = static_cast<uint8_t*>(malloc(HTTP_API_STREAM_COMPRESSED));
  ctx->frame_size = 0;
  // Must be cleared before the thread starts, since capture_stop leaves it true after an earlier
  // run.
  ctx->stop = false;
  ctx->thread = kova_thread_alloc_ex("FrameUpd", 1024, api_streaming_frame_update_thread, ctx);
  kova_thread_start(ctx->thread);
}

// Never with the mutex held: the thread may be waiting for it.
void capture_stop(ApiStreamingCtx* ctx) {
  ctx->stop = true;
  // The thread uses both buffers and the GUI record until the join returns, so they are released
  // only after it.
  kova_thread_join(ctx->thread);
  kova_thread_free(ctx->thread);
  ctx->thread = nullptr;
  kova_record_close(RECORD_GUI);
  ctx->gui = nullptr;
  free(ctx->raw_buffer);
  free(ctx->compressed_buffer);
  ctx->raw_buffer = nullptr;
  ctx->compressed_buffer = nullptr;
}

StreamClientCtx* client_of(mg_connection* c) {
  auto* ctx = static_cast<ApiStreamingCtx*>(http_connection_context(c)->context);
  for (StreamClientCtx* client : ctx->clients) {
    if (client->conn == c) return client;
  }
  return nullptr;
}

// Runs once per kHeartbeatMs and only moves the state; the wake-up makes
// api_streaming_client_send_frame act on it in the connection's own handler.
void api_streaming_client_heartbeat_timer_callback(void* arg) {
  auto* client = static_cast<StreamClientCtx*>(arg);
  client->state = client->state == StreamClientStateWaitingPong || client->state == StreamClientStateInvalid
                      ? StreamClientStateInvalid
                      : StreamClientStateRequestingPing;
  mg_wakeup(web_srv_get_mgr(), client->conn_id, nullptr, 0);
}

void api_streaming_client_connection_open(mg_connection* c) {
  auto* ctx = static_cast<ApiStreamingCtx*>(http_connection_context(c)->context);
  auto* client = new StreamClientCtx{c, c->id, nullptr, GuiDisplayIdMax, StreamClientStateIdle, ctx};
  client->heartbeat_timer = mg_timer_add(web_srv_get_mgr(), kHeartbeatMs, MG_TIMER_REPEAT,
                                         api_streaming_client_heartbeat_timer_callback, client);
  if (ctx->clients.empty()) capture_start(ctx);
  while (!lock(ctx)) {
  }
  ctx->clients.push_back(client);
  unlock(ctx);
}

void send_text(mg_connection* c, const char* text) { mg_ws_send(c, text, std::strlen(text), WEBSOCKET_OP_TEXT); }

void choose_display(mg_connection* c, StreamClientCtx* client, uint8_t display) {
  ApiStreamingCtx* ctx = client->context;
  if (display > GuiDisplayIdBack) {
    send_text(c, "Wrong display value");
    return;
  }
  const bool active = client->state == StreamClientStateActive;
  const char* reply;
  // A client with no display can already be Active, because its pong to an earlier ping sets that
  // state. It may still start streaming.
  if (client->display_id == GuiDisplayIdMax && (client->state == StreamClientStateIdle || active)) {
    reply = "Start streaming...";
  } else if (active && client->display_id == display) {
    send_text(c, "Same screen ignore");
    return;
  } else if (active) {
    reply = "Change screen";
  } else {
    // Between the timer's ping request and the answer, a choice is refused and leaves the client's
    // display as it was.
    send_text(c, "Unknown client state");
    return;
  }
  while (!lock(ctx)) {
  }
  // Both counters, the display and the mode change under one lock, so the capture thread cannot
  // pick its next display from a half-made switch.
  count(ctx, client->display_id, -1);
  count(ctx, display, +1);
  client->display_id = display;
  client->state = StreamClientStateActive;
  set_mode(ctx);
  unlock(ctx);
  send_text(c, reply);
}

void api_streaming_client_on_message(mg_connection* c, mg_ws_message* message) {
  StreamClientCtx* client = client_of(c);
  if (client == nullptr) return;
  if (message->data.len > HTTP_WS_MESSAGE_MAX) {
    http_ws_close(c, 1009);
    return;
  }
  switch (message->flags & 0x0F) {
    case WEBSOCKET_OP_PING:
    case WEBSOCKET_OP_PONG:
      client->state = StreamClientStateActive;
      // Pushing the timer back makes the next ping due 10 s after this frame rather than 10 s
      // after the last expiry.
      client->heartbeat_timer->expire = mg_millis() + kHeartbeatMs;
      break;
    case WEBSOCKET_OP_TEXT: choose_display(c, client, http_api_screen_read_display(message->data)); break;
    default: break;  // binary, close and continuation frames
  }
}

void api_streaming_client_send_frame(mg_connection* c, const void*, size_t) {
  StreamClientCtx* client = client_of(c);
  if (client == nullptr) return;
  ApiStreamingCtx* ctx = client->context;
  switch (client->state) {
    case StreamClientStateRequestingPing:
      mg_ws_send(c, "", 0, WEBSOCKET_OP_PING);
      client->state = StreamClientStateWaitingPong;
      break;
    case StreamClientStateInvalid:
      KOVA_LOG_I(TAG, "Client %lu did not answer the ping", c->id);
      c->is_closing = 1;
      break;
    case StreamClientStateActive:
      if (!lock(ctx)) break;  // this frame is skipped for it
      if (client->display_id == ctx->display_id && ctx->frame_size > 0) {
        // mg_ws_send copies the frame into the connection's send buffer, so the capture thread may
        // overwrite compressed_buffer once the mutex is free.
        mg_ws_send(c, ctx->compressed_buffer, ctx->frame_size, WEBSOCKET_OP_BINARY);
      }
      unlock(ctx);
      break;
    default: break;
  }
}

void api_streaming_client_connection_close(mg_connection* c) {
  ConnectionContext* connection = http_connection_context(c);
  auto* ctx = static_cast<ApiStreamingCtx*>(connection->context);
  StreamClientCtx* client = client_of(c);
  if (client != nullptr) {
    while (!lock(ctx)) {
    }
    ctx->clients.remove(client);
    count(ctx, client->display_id, -1);
    set_mode(ctx);
    const bool last = ctx->clients.empty();
    unlock(ctx);
    // The timer holds a pointer to the client, so it must leave the manager's list before the
    // delete.
    mg_timer_free(&web_srv_get_mgr()->timers, client->heartbeat_timer);
    delete client;
    if (last) capture_stop(ctx);
  }
  connection->ws.on_open = nullptr;
  connection->ws.on_message = nullptr;
  connection->on_wakeup = nullptr;
  connection->on_close = nullptr;
  connection->context = nullptr;
}

}  // namespace

uint8_t http_api_screen_read_display(struct mg_str message) {
  double value = 0;
  if (!mg_json_get_num(message, "$.display", &value)) return GuiDisplayIdMax;
  // NaN, infinities and values outside the 64-bit range must not reach the cast to int64_t, where
  // the result would be undefined. Of the rest the low byte counts: 257 gives 1, the back display,
  // and -1 gives 255, which choose_display rejects.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return GuiDisplayIdMax;
  return static_cast<uint8_t>(static_cast<uint64_t>(static_cast<int64_t>(value)) & 0xFF);
}

void http_api_screen_pack_back(const uint8_t* grey, size_t pixels, uint8_t* packed) {
  for (size_t i = 0; i + 1 < pixels; i += 2) {
    // Grey 0xAB followed by 0xCD packs to 0xCA: the first pixel's top four bits move to the low
    // nibble, the second's stay in the high one.
    packed[i / 2] = static_cast<uint8_t>((grey[i] >> 4) | (grey[i + 1] & 0xF0));
  }
}

bool http_api_streaming_single_frame_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  char display[2];
  const int n = hm->query.len > 0 ? mg_http_get_var(&hm->query, "display", display, sizeof display) : 0;
  if (n != 1 || (display[0] != '0' && display[0] != '1')) {
    http_reply_error(c, 400, "Wrong display");
    return true;
  }
  const uint8_t id = display[0] == '0' ? GuiDisplayIdFront : GuiDisplayIdBack;
  auto* frame = static_cast<uint8_t*>(malloc(HTTP_API_STREAM_BACK_FRAME));
  auto* gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  // Only the copy runs under the GUI lock; the base64 encoding and the reply work from the private
  // copy.
  gui_lock(gui);
  const size_t size = copy_frame(gui, id, frame);
  gui_unlock(gui);
  kova_record_close(RECORD_GUI);
  std::string headers =
      std::string(http_connection_context(c)->cross_origin ? HTTP_CROSS_ORIGIN_HEADERS : "") + kFrameHeaders;
  mg_http_reply(c, 200, headers.c_str(), "%M\r\n", mg_print_base64, static_cast<int>(size), frame);
  free(frame);
  return true;
}

void* http_api_streaming_alloc(void) {
  auto* ctx = new ApiStreamingCtx{};
  ctx->mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  ctx->display_id = GuiDisplayIdFront;
  return ctx;
}

// Expects every stream client to be closed already, since capture_stop runs from the last close
// and not from here.
void http_api_streaming_free(void* context) {
  auto* ctx = static_cast<ApiStreamingCtx*>(context);
  kova_mutex_free(ctx->mutex);
  delete ctx;
}

bool http_api_streaming_ws_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void* context) {
  static constexpr HttpWsHandlers kHandlers = {api_streaming_client_connection_open, api_streaming_client_on_message,
                                               api_streaming_client_send_frame, api_streaming_client_connection_close};
  auto* ctx = static_cast<ApiStreamingCtx*>(context);
  if (!http_ws_is_upgrade(rest, hm)) return false;
  if (ctx->clients.size() >= HTTP_API_STREAM_MAX_CLIENTS) {
    http_ws_refuse(c, 400, "Exceed max clients count");
  } else {
    http_ws_upgrade(c, hm, &kHandlers, ctx);
  }
  return true;
}
