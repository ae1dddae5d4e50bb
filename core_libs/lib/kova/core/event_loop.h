// KovaEventLoop: the main loop of one thread.
//
// How it works. The owner thread sleeps on its task notification index 2.
// Notifiers raise bits there: Event when a subscribed object became ready
// (its link appends the subscription to the loop's waiting list), Timer when
// a timer request was queued, Pending when a call was pended, Custom when
// custom event bits arrived, Stop to end the run. The wait lasts at most
// until the first timer expires or the tick is due. One pass then handles,
// in this order: Stop (and returns), ONE waiting subscription, every queued
// timer request, every pending call, the custom bits; and after that, also
// after a time-out, at most one expired timer or, when none was due, the
// tick. Items left waiting re-raise Event, so ready objects are served one
// per pass, in turn.
//
// Level mode (the default) calls back while the object's level holds and
// asks again after each call; edge mode (KovaEventLoopEventFlagEdge) calls
// once per notification. Everything runs in the owner thread; only
// kova_event_loop_stop and kova_event_loop_set_custom_event may be called
// from other threads or interrupts.
#pragma once

#include <cstdint>

#include "kova/core/event_flag.h"
#include "kova/core/event_loop_link.h"
#include "kova/core/message_queue.h"
#include "kova/core/semaphore.h"
#include "kova/core/stream_buffer.h"

typedef enum : uint32_t {
  KovaEventLoopFlagEvent = 1,
  KovaEventLoopFlagStop = 2,
  KovaEventLoopFlagTimer = 4,
  KovaEventLoopFlagPending = 8,
  KovaEventLoopFlagCustom = 16,
} KovaEventLoopFlag;

// The direction part and the flag part of a subscription word.
constexpr uint32_t KovaEventLoopEventMask = 3;
constexpr uint32_t KovaEventLoopEventFlagMask = 0xFFFFFFFCu;

typedef enum {
  KovaEventLoopStateStopped = 0,
  KovaEventLoopStateRunning = 1,
} KovaEventLoopState;

typedef enum {
  KovaEventLoopProcessStatusComplete = 0,
  KovaEventLoopProcessStatusIncomplete = 1,
  KovaEventLoopProcessStatusFreeLater = 2,
} KovaEventLoopProcessStatus;

typedef struct KovaEventLoop KovaEventLoop;

typedef void (*KovaEventLoopEventCallback)(void* object, void* context);
typedef void (*KovaEventLoopPendingCallback)(void* context);
typedef void (*KovaEventLoopTickCallback)(void* context);
typedef void (*KovaEventLoopCustomCallback)(uint32_t events, void* context);

// Owned by the calling thread.
KovaEventLoop* kova_event_loop_alloc(void);
// The loop must be stopped, without timers in its list and without
// subscriptions; pending calls are dropped.
void kova_event_loop_free(KovaEventLoop* loop);

// Runs until stopped. The owner must be a KovaThread: without a signal
// callback of its own, KovaSignalExit stops the loop.
void kova_event_loop_run(KovaEventLoop* loop);
// Any thread or interrupt.
void kova_event_loop_stop(KovaEventLoop* loop);

void kova_event_loop_subscribe_message_queue(KovaEventLoop* loop, KovaMessageQueue* queue, KovaEventLoopEvent event,
                                             KovaEventLoopEventCallback callback, void* context);
void kova_event_loop_subscribe_semaphore(KovaEventLoop* loop, KovaSemaphore* semaphore, KovaEventLoopEvent event,
                                         KovaEventLoopEventCallback callback, void* context);
void kova_event_loop_subscribe_event_flag(KovaEventLoop* loop, KovaEventFlag* flag, KovaEventLoopEvent event,
                                          KovaEventLoopEventCallback callback, void* context);
void kova_event_loop_subscribe_stream_buffer(KovaEventLoop* loop, KovaStreamBuffer* buffer, KovaEventLoopEvent event,
                                             KovaEventLoopEventCallback callback, void* context);
void kova_event_loop_unsubscribe(KovaEventLoop* loop, void* object);
bool kova_event_loop_is_subscribed(KovaEventLoop* loop, void* object);
void kova_event_loop_maybe_unsubscribe(KovaEventLoop* loop, void* object);

// Runs `callback(context)` in the loop's thread, in order of arrival.
void kova_event_loop_pend_callback(KovaEventLoop* loop, KovaEventLoopPendingCallback callback, void* context);

void kova_event_loop_set_custom_event_callback(KovaEventLoop* loop, KovaEventLoopCustomCallback callback,
                                               void* context);
// Any thread or interrupt: ORs `events` into the loop's custom word.
void kova_event_loop_set_custom_event(KovaEventLoop* loop, uint32_t events);

// Every `interval` ticks while the loop runs; a null callback turns it off.
void kova_event_loop_tick_set(KovaEventLoop* loop, uint32_t interval, KovaEventLoopTickCallback callback,
                              void* context);
