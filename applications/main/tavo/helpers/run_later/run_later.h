// A one-shot delayed call: the callback runs once, `delay_ms` later, in the
// thread of the event loop it was armed on (which must be the caller's).
// The handle outlives the call: every run_later is matched by one
// run_later_cancel, whether or not it fired.
#pragma once

#include <cstdint>

#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"

typedef void (*RunLaterCallback)(void* context);

typedef struct {
  KovaEventLoopTimer* timer;
  RunLaterCallback callback;
  void* callback_context;
} RunLater;

RunLater* run_later(KovaEventLoop* event_loop, RunLaterCallback callback, void* context, uint32_t delay_ms);
// Frees the timer (the callback never runs if it had not fired) and the handle.
void run_later_cancel(RunLater* handle);
