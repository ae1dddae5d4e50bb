// KovaEventLoopTimer: a one-shot or periodic timer whose callback runs in
// its event loop's thread, between the loop's other work.
//
// How it works. Start, restart, stop and free only queue a request (the
// latest request of a timer replaces an earlier one) and raise the loop's
// Timer bit; the loop applies the queue on its next pass. Active timers sit
// in a list ordered by remaining time; the loop fires at most the first one
// per pass. A periodic timer that fell behind fires once and keeps its
// phase: its next expiry is the next whole multiple of the interval after
// its start. All calls are made in the loop's owner thread.
#pragma once

#include <cstdint>

#include "kova/core/event_loop.h"

typedef enum {
  KovaEventLoopTimerTypeOnce = 0,
  KovaEventLoopTimerTypePeriodic = 1,
} KovaEventLoopTimerType;

typedef enum : uint8_t {
  KovaEventLoopTimerRequestNone = 0,
  KovaEventLoopTimerRequestStart = 1,
  KovaEventLoopTimerRequestStop = 2,
  KovaEventLoopTimerRequestFree = 3,
} KovaEventLoopTimerRequest;

typedef struct KovaEventLoopTimer KovaEventLoopTimer;
typedef void (*KovaEventLoopTimerCallback)(void* context);

KovaEventLoopTimer* kova_event_loop_timer_alloc(KovaEventLoop* loop, KovaEventLoopTimerCallback callback,
                                                KovaEventLoopTimerType type, void* context);
// The loop frees the record when it applies the request; do not touch the
// timer afterwards.
void kova_event_loop_timer_free(KovaEventLoopTimer* timer);
// Interval in ticks, counted from the moment the loop applies the request.
// A periodic timer of interval 0 is due on every pass.
void kova_event_loop_timer_start(KovaEventLoopTimer* timer, uint32_t interval);
void kova_event_loop_timer_restart(KovaEventLoopTimer* timer);
void kova_event_loop_timer_stop(KovaEventLoopTimer* timer);
// Ticks until expiry (meaningful while active).
uint32_t kova_event_loop_timer_get_remaining_time(const KovaEventLoopTimer* timer);
// The interval in force (a new one counts once its Start was applied).
uint32_t kova_event_loop_timer_get_interval(const KovaEventLoopTimer* timer);
