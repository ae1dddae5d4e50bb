// The bridge's own record, frame format and handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cli/cli_registry.h"
#include "cli_intercom/cli_intercom.h"
#include "intercom/intercom.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/memmgr.h"
#include "kova/core/message_queue.h"
#include "kova/core/stream_buffer.h"

typedef enum : uint8_t {
  CliIntercomMessageTypeSpawn = 0,
  CliIntercomMessageTypeDisconnect = 1,
  CliIntercomMessageTypeData = 2,
} CliIntercomMessageType;

constexpr size_t CLI_INTERCOM_FRAME_SIZE_MAX = 64;
constexpr size_t CLI_INTERCOM_PAYLOAD_SIZE_MAX = CLI_INTERCOM_FRAME_SIZE_MAX - 1;
constexpr size_t CLI_INTERCOM_RX_STREAM_SIZE = 252;
constexpr size_t CLI_INTERCOM_PIPE_MOVE_MAX = 126;
constexpr uint32_t CLI_INTERCOM_QUEUE_SIZE = 4;
constexpr uint32_t CLI_INTERCOM_STATUS_TIMEOUT_MS = 100;
// After the caller's input ended: the session ends once the co-processor
// has been quiet this long (its console answers within milliseconds), or
// this long after the end at the latest, so the answers to the last lines
// still reach the caller.
constexpr uint32_t CLI_INTERCOM_DRAIN_QUIET_MS = 200;
constexpr uint32_t CLI_INTERCOM_DRAIN_MAX_MS = 3000;

typedef enum : uint8_t {
  CliIntercomInternalEventTypeProtocolSpawn = 0,  // not supported: never queued
  CliIntercomInternalEventTypeProtocolDisconnect = 1,
  CliIntercomInternalEventTypeApiSpawn = 2,
  CliIntercomInternalEventTypeApiJoin = 3,
} CliIntercomInternalEventType;

typedef struct {
  CliIntercomInternalEventType type;
  KovaApiLock api_lock;
  PipeSide* pipe;                        // ApiSpawn
  CliIntercomSpawnStatus* spawn_status;  // ApiSpawn
} CliIntercomInternalEvent;

// Custom event of the loop: the co-processor's Disconnect when the queue had
// no room for it (the link's receive thread must not wait).
constexpr uint32_t CliIntercomCustomEventProtocolDisconnect = 1;

// Keeps the list of waiting joins in the system heap.
template <typename T>
struct CliIntercomAllocator {
  using value_type = T;
  CliIntercomAllocator() = default;
  template <typename U>
  CliIntercomAllocator(const CliIntercomAllocator<U>&) {}
  T* allocate(size_t count) { return static_cast<T*>(memmgr_malloc(count * sizeof(T))); }
  void deallocate(T* block, size_t) { memmgr_free(block); }
  template <typename U>
  bool operator==(const CliIntercomAllocator<U>&) const {
    return true;
  }
};

typedef struct CliShell CliShell;

struct CliIntercom {
  IntercomChannel* intercom;
  CliRegistry* registry;
  KovaMessageQueue* msg_queue;
  KovaStreamBuffer* intercom_rx_stream;
  KovaEventLoop* event_loop;
  CliShell* cli_shell;  // none: the console runs on the co-processor
  PipeSide* own_pipe;
  // Every pending join: more than one caller may wait for the same end.
  std::vector<KovaApiLock, CliIntercomAllocator<KovaApiLock>> join_lock;
  // Set by the bridge on attach; cleared by whichever side ends the
  // connection. The receive thread drops Data and Disconnect while clear.
  std::atomic<bool> connected;
  // The caller's input ended: the co-processor's last answers are moved
  // until it goes quiet (the timer), then the bridge says Disconnect.
  bool draining;
  uint32_t drain_deadline;
  KovaEventLoopTimer* drain_timer;
};

CliIntercom* cli_intercom_alloc(void);

// type * 64 + length; a type above 2 or a length above 63 fails the check.
uint8_t cli_intercom_construct_status(CliIntercomMessageType type, uint8_t length);
// Splits a status byte; the type may be 3, which no frame should carry.
void cli_intercom_parse_status(uint8_t status, uint8_t* type, uint8_t* length);

// The link's receive callback for channel 4.
void cli_intercom_intercom_rx_callback(const void* data, size_t size, void* context);
