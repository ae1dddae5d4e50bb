// The blocking calls: each is one request to the engine thread, answered
// through the lock in the message.
#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "tavo_timer_i.h"

// Results come back through the pointers in data, which may point at the caller's stack: this call
// returns only after the handler has run, so they are still valid when it writes.
void tavo_timer_send_message(TavoTimer* timer, TavoTimerMessageType type, TavoTimerMessageData data) {
  kova_assert(timer != nullptr);
  TavoTimerMessage message = {.type = type, .data = data, .lock = nullptr};
  kova_api_call(timer->message_queue, &message, &TavoTimerMessage::lock);
}

// For requests that carry no argument. The empty braces zero the union, so the message holds no
// stray pointer.
static void tavo_timer_send(TavoTimer* timer, TavoTimerMessageType type) {
  tavo_timer_send_message(timer, type, TavoTimerMessageData{});
}

void tavo_timer_start(TavoTimer* timer) { tavo_timer_send(timer, TavoTimerMessageTypeStart); }
void tavo_timer_stop(TavoTimer* timer) { tavo_timer_send(timer, TavoTimerMessageTypeStop); }
void tavo_timer_toggle(TavoTimer* timer) { tavo_timer_send(timer, TavoTimerMessageTypeToggle); }
void tavo_timer_skip(TavoTimer* timer) { tavo_timer_send(timer, TavoTimerMessageTypeSkip); }

// The minutes travel by value inside the union, unlike the pointer requests, and keep their sign.
void tavo_timer_add_time(TavoTimer* timer, int32_t time_mn) {
  tavo_timer_send_message(timer, TavoTimerMessageTypeAddTime, TavoTimerMessageData{.add_time_mn = time_mn});
}

// The engine thread writes into this local variable while the caller waits. Without that wait the
// pointer would outlive the frame.
TavoTimerState tavo_timer_get_state(TavoTimer* timer) {
  TavoTimerState state = TavoTimerStateIdle;
  tavo_timer_send_message(timer, TavoTimerMessageTypeGetState, TavoTimerMessageData{.state = &state});
  return state;
}

// The assert stops a null pointer in the caller's thread, before the engine thread would have to
// write through it.
void tavo_timer_get_time(TavoTimer* timer, TavoTimerTime* time) {
  kova_assert(time != nullptr);
  tavo_timer_send_message(timer, TavoTimerMessageTypeGetTime, TavoTimerMessageData{.time = time});
}

void tavo_timer_get_cycles(TavoTimer* timer, TavoTimerCycles* cycles) {
  kova_assert(cycles != nullptr);
  tavo_timer_send_message(timer, TavoTimerMessageTypeGetCycles, TavoTimerMessageData{.cycles = cycles});
}

void tavo_timer_get_config(TavoTimer* timer, TavoTimerConfig* config) {
  kova_assert(config != nullptr);
  tavo_timer_send_message(timer, TavoTimerMessageTypeGetConfig, TavoTimerMessageData{.config = config});
}

// The message carries the caller's own pointer, so the record must stay unchanged until the call
// returns.
void tavo_timer_set_config(TavoTimer* timer, const TavoTimerConfig* config) {
  kova_assert(config != nullptr);
  tavo_timer_send_message(timer, TavoTimerMessageTypeSetConfig, TavoTimerMessageData{.config_c = config});
}

// Callback and context go in one message, so the engine receives them as a pair. The pair lives on
// this stack frame for the length of the call.
void tavo_timer_set_callback(TavoTimer* timer, TavoTimerCallback callback, void* context) {
  const TavoTimerCallbackInfo info = {.callback = callback, .context = context};
  tavo_timer_send_message(timer, TavoTimerMessageTypeSetCallback, TavoTimerMessageData{.callback_info = &info});
}
