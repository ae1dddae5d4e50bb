// The service's record, for the service and its tests.
#pragma once

#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/message_queue.h"
#include "kova/core/thread.h"
#include "sntp/sntp.h"

// While updates are enabled, tells which period the timer runs at: boot delay, background interval
// or retry interval.
typedef enum : uint8_t {
  SntpStateBoot = 0,
  SntpStateInSync = 1,
  SntpStateRetry = 2,
} SntpState;

typedef enum : uint8_t {
  SntpMessageTypeGetSettings = 0,
  SntpMessageTypeSetSettings = 1,
} SntpMessageType;

typedef struct {
  SntpMessageType type;
  KovaApiLock lock;
  bool* result;
  // The type selects the member; either one points to memory of the caller, who waits on lock.
  union {
    SntpSettings* get_settings;
    const SntpSettings* set_settings;
  };
} SntpMessage;

// Separate bits, since several events can be pending together.
typedef enum : uint32_t {
  SntpCustomEventUpdateSuccess = 1,
  SntpCustomEventUpdateError = 2,
  SntpCustomEventThreadStopped = 4,
} SntpCustomEvent;

struct Sntp {
  KovaEventLoop* event_loop;
  KovaEventLoopTimer* timer;
  KovaMessageQueue* message_queue;
  SntpSettings settings;
  SntpState state;
  bool is_time_update_ongoing;
  KovaThread* update_thread;  // until reaped in the service's thread
};
