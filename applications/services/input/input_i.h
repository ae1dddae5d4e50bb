// The input service's own records: the service object, one hold state per
// key and the synchronous requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "input/input.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/message_queue.h"

// Custom-event bits: press of key k is bit k, its release bit k + this.
constexpr uint32_t INPUT_RELEASE_BIT_OFFSET = InputKeyMAX;
constexpr uint32_t INPUT_HOLD_TICK_MS = 150;
// press_counter at the tick that sends Long; it stays there while held.
constexpr uint8_t INPUT_PRESS_COUNTER_LONG = 2;
constexpr uint32_t INPUT_REQUEST_QUEUE_SIZE = 4;

typedef struct {
  KovaEventLoopTimer* press_timer;
  uint32_t sequence;  // of the key's current (or last) press
  InputKey key;
  volatile uint8_t press_counter;  // hold ticks since the press, at most 2
  Input* input;
} InputPinState;

typedef enum : uint8_t {
  InputRequestTypeGetAbsState = 0,
} InputRequestType;

typedef struct {
  InputRequestType type;
  KovaApiLock lock;
  union {
    InputAbsoluteState abs_state;
  };
} InputRequest;

struct Input {
  KovaPubSub* event_pubsub;
  KovaEventLoop* event_loop;
  KovaMessageQueue* request_queue;  // of InputRequest*
  std::array<InputPinState, InputKeyMAX> pin_states;
  volatile uint32_t sequence;  // the last one handed out; the first press gets 1
  InputAbsoluteState absolute_state;
};

// The link's receive thread: one record of channel 0.
void input_intercom_rx_callback(const void* data, size_t size, void* context);
// The "InputSrv" thread.
void input_custom_event_callback(uint32_t events, void* context);
void input_press_timer_callback(void* context);
void input_request_handler(void* object, void* context);
void input_update_absolute_state(Input* input, const InputEvent* event);
