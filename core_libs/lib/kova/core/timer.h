// KovaTimer: a kernel software timer whose callback runs in "TimersSrv".
#pragma once

#include <cstdint>

#include "kova/core/base.h"

typedef enum {
  KovaTimerTypeOnce = 0,
  KovaTimerTypePeriodic = 1,
} KovaTimerType;

typedef void (*KovaTimerCallback)(void* context);
typedef struct KovaTimer KovaTimer;

KovaTimer* kova_timer_alloc(KovaTimerCallback callback, KovaTimerType type, void* context);
KovaStatus kova_timer_start(KovaTimer* timer, uint32_t ticks);
KovaStatus kova_timer_stop(KovaTimer* timer);
// Returns once the callback is neither running nor due; a callback must not
// free its own timer.
void kova_timer_free(KovaTimer* timer);
// Returns once the timer task has handled every command queued before.
void kova_timer_flush(void);
