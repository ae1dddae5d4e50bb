// The engine's record and its request messages; only the engine's own files
// (and its tests) look inside.
#pragma once

#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/message_queue.h"
#include "kova/core/thread.h"
#include "tavo_timer.h"

typedef enum : uint8_t {
  TavoTimerMessageTypeStart = 0,
  TavoTimerMessageTypeStop = 1,
  TavoTimerMessageTypeGetConfig = 2,
  TavoTimerMessageTypeSetConfig = 3,
  TavoTimerMessageTypeGetState = 4,
  TavoTimerMessageTypeGetTime = 5,
  TavoTimerMessageTypeGetCycles = 6,
  TavoTimerMessageTypeSetCallback = 7,
  TavoTimerMessageTypeAddTime = 8,
  TavoTimerMessageTypeToggle = 9,
  TavoTimerMessageTypeSkip = 10,
  TavoTimerMessageTypeMax = 11,
} TavoTimerMessageType;

typedef struct {
  TavoTimerCallback callback;
  void* context;
} TavoTimerCallbackInfo;

typedef union {
  TavoTimerState* state;
  TavoTimerTime* time;
  TavoTimerCycles* cycles;
  TavoTimerConfig* config;
  const TavoTimerConfig* config_c;
  const TavoTimerCallbackInfo* callback_info;
  int32_t add_time_mn;
} TavoTimerMessageData;

typedef struct {
  TavoTimerMessageType type;
  TavoTimerMessageData data;
  KovaApiLock lock;
} TavoTimerMessage;

struct TavoTimer {
  KovaThread* thread;
  KovaEventLoop* event_loop;
  KovaEventLoopTimer* timer;  // 1000 ms, periodic, while counting
  KovaMessageQueue* message_queue;
  TavoTimerCallback callback;
  void* callback_context;
  uint32_t cycles_done;
  TavoTimerConfig config;
  TavoTimerTime time;
  TavoTimerMode mode;  // of the session in progress
  TavoTimerState state;
  bool timer_running;
  bool paused;  // stopped by Toggle, as opposed to waiting at a boundary
  bool next_state_forced;
};

typedef void (*TavoTimerMessageHandler)(TavoTimer* timer, TavoTimerMessageData* data);
extern const TavoTimerMessageHandler tavo_timer_message_handlers[TavoTimerMessageTypeMax];

int32_t tavo_timer_thread(void* context);
// Puts the request and waits until the engine thread has handled it.
void tavo_timer_send_message(TavoTimer* timer, TavoTimerMessageType type, TavoTimerMessageData data);
