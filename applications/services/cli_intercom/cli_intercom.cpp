#include "cli_intercom/cli_intercom.h"

#include <algorithm>
#include <new>

#include "cli_intercom/cli_intercom_i.h"
#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"

#define TAG "CliIntercomSrv"

namespace {

// `timeout_ms` 0: no limit. True when every byte was handed over.
bool cli_intercom_send_protocol(CliIntercom* cli_intercom, const uint8_t* data, size_t size, uint32_t timeout_ms) {
  const uint32_t timeout = timeout_ms == 0 ? static_cast<uint32_t>(KovaWaitForever) : kova_ms_to_ticks(timeout_ms);
  return intercom_tx(cli_intercom->intercom, data, size, timeout) == size;
}

bool cli_intercom_send_protocol_status(CliIntercom* cli_intercom, CliIntercomMessageType type) {
  const uint8_t status = cli_intercom_construct_status(type, 0);
  return cli_intercom_send_protocol(cli_intercom, &status, 1, CLI_INTERCOM_STATUS_TIMEOUT_MS);
}

bool cli_intercom_send_protocol_payload(CliIntercom* cli_intercom, const uint8_t* payload, size_t length) {
  kova_check(length <= CLI_INTERCOM_PAYLOAD_SIZE_MAX);
  uint8_t frame[CLI_INTERCOM_FRAME_SIZE_MAX];
  frame[0] = cli_intercom_construct_status(CliIntercomMessageTypeData, static_cast<uint8_t>(length));
  std::copy_n(payload, length, frame + 1);
  return cli_intercom_send_protocol(cli_intercom, frame, length + 1, 0);
}

void cli_intercom_release_joins(CliIntercom* cli_intercom) {
  for (KovaApiLock lock : cli_intercom->join_lock) api_lock_unlock(lock);
  cli_intercom->join_lock.clear();
}

void cli_intercom_intercom_rx_handler(void* object, void* context);

void cli_intercom_subscribe_rx_stream(CliIntercom* cli_intercom) {
  if (!kova_event_loop_is_subscribed(cli_intercom->event_loop, cli_intercom->intercom_rx_stream)) {
    kova_event_loop_subscribe_stream_buffer(cli_intercom->event_loop, cli_intercom->intercom_rx_stream,
                                            KovaEventLoopEventIn, cli_intercom_intercom_rx_handler, cli_intercom);
  }
}

// Ends the connection on this side; whoever waits in a join goes on.
void cli_intercom_detach(CliIntercom* cli_intercom) {
  kova_check(cli_intercom->own_pipe != nullptr);
  cli_intercom->connected = false;
  cli_intercom->draining = false;
  kova_event_loop_timer_stop(cli_intercom->drain_timer);
  // Also ends a wait for room in the pipe (its buffer was subscribed).
  pipe_detach_from_event_loop(cli_intercom->own_pipe);
  cli_intercom->own_pipe = nullptr;
  cli_intercom_subscribe_rx_stream(cli_intercom);
  cli_intercom_release_joins(cli_intercom);
}

// The pipe had room again: resume moving console output.
void cli_intercom_pipe_room_handler(void* object, void* context) {
  auto* cli_intercom = static_cast<CliIntercom*>(context);
  kova_event_loop_unsubscribe(cli_intercom->event_loop, object);
  cli_intercom_subscribe_rx_stream(cli_intercom);
}

void cli_intercom_intercom_rx_handler(void*, void* context) {
  auto* cli_intercom = static_cast<CliIntercom*>(context);
  uint8_t buffer[CLI_INTERCOM_PIPE_MOVE_MAX];
  PipeSide* pipe = cli_intercom->own_pipe;
  if (pipe == nullptr) {
    // Left over from a connection that ended.
    size_t dropped = 0;
    while (size_t n = kova_stream_buffer_receive(cli_intercom->intercom_rx_stream, buffer, sizeof(buffer), 0)) {
      dropped += n;
    }
    if (dropped > 0) KOVA_LOG_W(TAG, "%zu bytes without a connection dropped", dropped);
    return;
  }
  const size_t length = std::min({kova_stream_buffer_bytes_available(cli_intercom->intercom_rx_stream),
                                  pipe_spaces_available(pipe), sizeof(buffer)});
  if (length == 0) {
    // The reader is behind: wait for room instead of calling back while the
    // stream still holds bytes. The link's reception waits meanwhile.
    kova_event_loop_unsubscribe(cli_intercom->event_loop, cli_intercom->intercom_rx_stream);
    kova_event_loop_subscribe_stream_buffer(cli_intercom->event_loop, pipe->sending, KovaEventLoopEventOut,
                                            cli_intercom_pipe_room_handler, cli_intercom);
    return;
  }
  const size_t received = kova_stream_buffer_receive(cli_intercom->intercom_rx_stream, buffer, length, 0);
  pipe_send(pipe, buffer, received);
  // Still answering: the quiet that ends a drained session starts again.
  if (cli_intercom->draining) {
    kova_event_loop_timer_start(cli_intercom->drain_timer, kova_ms_to_ticks(CLI_INTERCOM_DRAIN_QUIET_MS));
  }
}

// Moves every byte left in the stream into the pipe: output that came
// before the co-processor's Disconnect. Waits for the reader.
void cli_intercom_flush_rx_stream(CliIntercom* cli_intercom) {
  uint8_t buffer[CLI_INTERCOM_PIPE_MOVE_MAX];
  while (size_t n = kova_stream_buffer_receive(cli_intercom->intercom_rx_stream, buffer, sizeof(buffer), 0)) {
    if (pipe_send(cli_intercom->own_pipe, buffer, n) < n) return;  // broken: the rest is dropped later
  }
}

void cli_intercom_data_from_pipe(PipeSide* pipe, void* context) {
  auto* cli_intercom = static_cast<CliIntercom*>(context);
  const size_t length = std::min(pipe_bytes_available(pipe), CLI_INTERCOM_PAYLOAD_SIZE_MAX);
  if (length == 0) return;
  uint8_t payload[CLI_INTERCOM_PAYLOAD_SIZE_MAX];
  // Only what is there: the LF of the shell's CR LF may be dropped, and a
  // wait for a byte in its place would hold the bridge's loop.
  const size_t received = pipe_receive_timeout(pipe, payload, length, 0);
  if (received == 0) return;
  if (!cli_intercom_send_protocol_payload(cli_intercom, payload, received)) {
    KOVA_LOG_W(TAG, "Data of %zu bytes not sent", received);
  }
}

void cli_intercom_end_connection(CliIntercom* cli_intercom) {
  if (!cli_intercom_send_protocol_status(cli_intercom, CliIntercomMessageTypeDisconnect)) {
    KOVA_LOG_W(TAG, "Disconnect not sent");
  }
  cli_intercom_detach(cli_intercom);
}

void cli_intercom_pipe_broken(PipeSide* pipe, void* context) {
  auto* cli_intercom = static_cast<CliIntercom*>(context);
  if (pipe != cli_intercom->own_pipe) return;
  // What the caller wrote before leaving still goes out.
  while (pipe_bytes_available(pipe) > 0) cli_intercom_data_from_pipe(pipe, context);
  if (pipe_state(pipe) == PipeStateBroken) {
    cli_intercom_end_connection(cli_intercom);
  } else if (!cli_intercom->draining) {
    // Only the input ended: the caller still reads the answers to it.
    cli_intercom->draining = true;
    cli_intercom->drain_deadline = kova_get_tick() + kova_ms_to_ticks(CLI_INTERCOM_DRAIN_MAX_MS);
    kova_event_loop_timer_start(cli_intercom->drain_timer, kova_ms_to_ticks(CLI_INTERCOM_DRAIN_QUIET_MS));
  }
}

void cli_intercom_drain_timer(void* context) {
  auto* cli_intercom = static_cast<CliIntercom*>(context);
  if (!cli_intercom->draining || cli_intercom->own_pipe == nullptr) return;
  const bool quiet = kova_stream_buffer_bytes_available(cli_intercom->intercom_rx_stream) == 0;
  const bool late = static_cast<int32_t>(kova_get_tick() - cli_intercom->drain_deadline) >= 0;
  if (quiet || late) {
    cli_intercom_end_connection(cli_intercom);
  } else {
    kova_event_loop_timer_start(cli_intercom->drain_timer, kova_ms_to_ticks(CLI_INTERCOM_DRAIN_QUIET_MS));
  }
}

void cli_intercom_do_protocol_disconnect(CliIntercom* cli_intercom) {
  if (cli_intercom->own_pipe == nullptr) {
    KOVA_LOG_W(TAG, "Disconnect without a connection dropped");
    return;
  }
  cli_intercom_flush_rx_stream(cli_intercom);
  cli_intercom_detach(cli_intercom);
}

void cli_intercom_do_api_spawn(CliIntercom* cli_intercom, const CliIntercomInternalEvent* event) {
  if (cli_intercom->own_pipe != nullptr) {
    *event->spawn_status = CliIntercomSpawnStatusChannelTaken;
    return;
  }
  PipeSide* pipe = event->pipe;
  cli_intercom->own_pipe = pipe;
  cli_intercom->connected = true;
  pipe_attach_to_event_loop(pipe, cli_intercom->event_loop);
  pipe_set_callback_context(pipe, cli_intercom);
  pipe_set_data_arrived_callback(pipe, cli_intercom_data_from_pipe, static_cast<KovaEventLoopEvent>(0));
  pipe_set_broken_callback(pipe, cli_intercom_pipe_broken, KovaEventLoopEventFlagEdge);
  if (!cli_intercom_send_protocol_status(cli_intercom, CliIntercomMessageTypeSpawn)) {
    // Nothing reached the co-processor: leave the channel free, and the
    // pipe to its caller alone.
    KOVA_LOG_W(TAG, "Spawn not sent");
    cli_intercom_detach(cli_intercom);
    *event->spawn_status = CliIntercomSpawnStatusTimeout;
    return;
  }
  *event->spawn_status = CliIntercomSpawnStatusOk;
  // An edge-triggered subscription misses a break (or an end of input)
  // that came before it.
  if (pipe_input_ended(pipe)) cli_intercom_pipe_broken(pipe, cli_intercom);
}

void cli_intercom_do_api_join(CliIntercom* cli_intercom, const CliIntercomInternalEvent* event) {
  if (cli_intercom->own_pipe == nullptr) {
    api_lock_unlock(event->api_lock);
  } else {
    cli_intercom->join_lock.push_back(event->api_lock);
  }
}

void cli_intercom_msg_handler(void* object, void* context) {
  auto* cli_intercom = static_cast<CliIntercom*>(context);
  CliIntercomInternalEvent event;
  if (kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &event, 0) != KovaStatusOk) return;
  switch (event.type) {
    case CliIntercomInternalEventTypeProtocolDisconnect: cli_intercom_do_protocol_disconnect(cli_intercom); break;
    case CliIntercomInternalEventTypeApiSpawn:
      cli_intercom_do_api_spawn(cli_intercom, &event);
      api_lock_unlock(event.api_lock);
      break;
    case CliIntercomInternalEventTypeApiJoin:
      cli_intercom_do_api_join(cli_intercom, &event);  // releases the caller itself
      break;
    default: kova_crash("CliIntercom: unknown event");
  }
}

void cli_intercom_custom_event_handler(uint32_t events, void* context) {
  if (events & CliIntercomCustomEventProtocolDisconnect) {
    cli_intercom_do_protocol_disconnect(static_cast<CliIntercom*>(context));
  }
}

// A full queue makes the caller wait for room: it would wait for the
// answer anyway, and the loop never waits for a caller.
void cli_intercom_api_call(CliIntercom* cli_intercom, CliIntercomInternalEvent* event) {
  kova_api_call(cli_intercom->msg_queue, event, &CliIntercomInternalEvent::api_lock);
}

}  // namespace

uint8_t cli_intercom_construct_status(CliIntercomMessageType type, uint8_t length) {
  kova_check(type <= CliIntercomMessageTypeData && length <= CLI_INTERCOM_PAYLOAD_SIZE_MAX);
  return static_cast<uint8_t>(type * 64 + length);
}

void cli_intercom_parse_status(uint8_t status, uint8_t* type, uint8_t* length) {
  *type = status >> 6;
  *length = status & 0x3F;
}

void cli_intercom_intercom_rx_callback(const void* data, size_t size, void* context) {
  auto* cli_intercom = static_cast<CliIntercom*>(context);
  if (size == 0 || size > CLI_INTERCOM_FRAME_SIZE_MAX) {
    KOVA_LOG_W(TAG, "Frame of %zu bytes dropped", size);
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t type;
  uint8_t length;
  cli_intercom_parse_status(bytes[0], &type, &length);
  if (size != length + 1u) {
    KOVA_LOG_W(TAG, "Frame of %zu bytes with length %u dropped", size, length);
    return;
  }
  switch (type) {
    case CliIntercomMessageTypeData: {
      if (!cli_intercom->connected) {
        KOVA_LOG_W(TAG, "Data without a connection dropped");
        return;
      }
      // Waits while the stream is full: the reader of the pipe paces the link.
      for (size_t sent = 0; sent < length;) {
        sent +=
            kova_stream_buffer_send(cli_intercom->intercom_rx_stream, bytes + 1 + sent, length - sent, KovaWaitForever);
      }
      return;
    }
    case CliIntercomMessageTypeDisconnect: {
      if (length != 0) {
        KOVA_LOG_W(TAG, "Disconnect with payload dropped");
        return;
      }
      if (!cli_intercom->connected.exchange(false)) {
        KOVA_LOG_W(TAG, "Disconnect without a connection dropped");
        return;
      }
      CliIntercomInternalEvent event{CliIntercomInternalEventTypeProtocolDisconnect, nullptr, nullptr, nullptr};
      if (kova_message_queue_put(cli_intercom->msg_queue, &event, 0) != KovaStatusOk) {
        // No room: a flag instead, so that this thread never waits and the
        // end of the connection is never lost.
        KOVA_LOG_D(TAG, "Queue full, Disconnect flagged");
        kova_event_loop_set_custom_event(cli_intercom->event_loop, CliIntercomCustomEventProtocolDisconnect);
      }
      return;
    }
    case CliIntercomMessageTypeSpawn: KOVA_LOG_W(TAG, "Spawn from the co-processor not supported, dropped"); return;
    default: KOVA_LOG_W(TAG, "Frame of unknown type %u dropped", type); return;
  }
}

CliIntercom* cli_intercom_alloc(void) {
  auto* cli_intercom = new (malloc(sizeof(CliIntercom))) CliIntercom{};
  cli_intercom->registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
  // Everything the receive callback touches exists before the channel opens.
  cli_intercom->event_loop = kova_event_loop_alloc();
  cli_intercom->msg_queue = kova_message_queue_alloc(CLI_INTERCOM_QUEUE_SIZE, sizeof(CliIntercomInternalEvent));
  kova_event_loop_subscribe_message_queue(cli_intercom->event_loop, cli_intercom->msg_queue, KovaEventLoopEventIn,
                                          cli_intercom_msg_handler, cli_intercom);
  cli_intercom->intercom_rx_stream = kova_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_SIZE, 1);
  cli_intercom->drain_timer = kova_event_loop_timer_alloc(cli_intercom->event_loop, cli_intercom_drain_timer,
                                                          KovaEventLoopTimerTypeOnce, cli_intercom);
  cli_intercom_subscribe_rx_stream(cli_intercom);
  kova_event_loop_set_custom_event_callback(cli_intercom->event_loop, cli_intercom_custom_event_handler, cli_intercom);
  auto* intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  cli_intercom->intercom =
      intercom_channel_open(intercom, IntercomChannelIdCli, cli_intercom_intercom_rx_callback, cli_intercom);
  kova_record_create(RECORD_CLI_INTERCOM, cli_intercom);
  return cli_intercom;
}

int32_t cli_intercom_srv(void*) {
  CliIntercom* cli_intercom = cli_intercom_alloc();
  for (;;) kova_event_loop_run(cli_intercom->event_loop);
}

CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe) {
  kova_check(cli_intercom != nullptr && pipe != nullptr);
  CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
  CliIntercomInternalEvent event{CliIntercomInternalEventTypeApiSpawn, nullptr, pipe, &status};
  cli_intercom_api_call(cli_intercom, &event);
  return status;
}

void cli_intercom_join(CliIntercom* cli_intercom) {
  kova_check(cli_intercom != nullptr);
  CliIntercomInternalEvent event{CliIntercomInternalEventTypeApiJoin, nullptr, nullptr, nullptr};
  cli_intercom_api_call(cli_intercom, &event);
}
