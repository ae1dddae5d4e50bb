/*
 * Wraps a one-shot event loop timer in a heap handle that stays allocated after firing, until
 * run_later_cancel frees both.
 */
#include "tavo/helpers/run_later/run_later.h"

#include <cstdlib>

#include "kova/core/check.h"

static void run_later_timer_callback(void* context) {
  auto* handle = static_cast<RunLater*>(context);
  handle->callback(handle->callback_context);
}

RunLater* run_later(KovaEventLoop* event_loop, RunLaterCallback callback, void* context, uint32_t delay_ms) {
  kova_assert(event_loop != nullptr);
  kova_assert(callback != nullptr);
  auto* handle = static_cast<RunLater*>(malloc(sizeof(RunLater)));
  handle->callback = callback;
  handle->callback_context = context;
  // The handle is the timer's context, so the callback and its context are stored in it before the
  // timer starts.
  handle->timer = kova_event_loop_timer_alloc(event_loop, run_later_timer_callback, KovaEventLoopTimerTypeOnce, handle);
  kova_event_loop_timer_start(handle->timer, delay_ms);
  return handle;
}

void run_later_cancel(RunLater* handle) {
  kova_assert(handle != nullptr);
  kova_event_loop_timer_free(handle->timer);
  free(handle);
}
