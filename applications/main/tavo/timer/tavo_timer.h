// TavoTimer: the counting engine of the focus timer.
//
// How it works. The engine counts the work and rest phases of a session in a
// thread of its own ("TavoTimer"), over its own event loop with a periodic
// one-second loop timer, so the count goes on while the application draws or
// waits. Callers never touch the engine's record: every call below puts a
// message with a completion lock into the engine's one-message queue and
// waits until the engine thread has run the message's handler, so whatever
// the call asked for is done when it returns. Every change is reported
// through one callback, called in the engine thread after the change; it
// must not make the blocking calls (the engine would wait for itself).
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  TavoTimerModeInfinite = 0,
  TavoTimerModeSimple = 1,
  TavoTimerModeInterval = 2,
  TavoTimerModeMax = 3,
} TavoTimerMode;

typedef enum : uint8_t {
  TavoTimerStateIdle = 0,
  TavoTimerStateWork = 1,
  TavoTimerStateRest = 2,
  TavoTimerStateMax = 3,
} TavoTimerState;

typedef enum : uint8_t {
  TavoTimerEventTypeTick = 0,
  TavoTimerEventTypeModeChanged = 1,
  TavoTimerEventTypeStateChanged = 2,
  TavoTimerEventTypeIntervalEnded = 3,
  TavoTimerEventTypeMax = 4,
} TavoTimerEventType;

typedef struct {
  TavoTimerMode mode;
  uint32_t time_mn;       // the one phase of a Simple (or Infinite) session
  uint32_t work_time_mn;  // Interval session
  uint32_t rest_time_mn;
  uint32_t cycle_count;   // work phases of an Interval session
  bool enable_intervals;  // carried with the record only
  bool enable_autostart;  // the next phase starts at once at a boundary
  bool enable_demo_mode;  // the count runs in large steps
} TavoTimerConfig;

typedef struct {
  uint32_t elapsed_s;
  uint32_t remain_s;
} TavoTimerTime;

typedef struct {
  uint32_t done_count;
  uint32_t total_count;
} TavoTimerCycles;

typedef struct {
  TavoTimerEventType type;
  union {
    TavoTimerTime time;    // Tick
    TavoTimerMode mode;    // ModeChanged
    TavoTimerState state;  // StateChanged
    bool is_force_ended;   // IntervalEnded
  };
} TavoTimerEvent;

typedef void (*TavoTimerCallback)(const TavoTimerEvent* event, void* context);

typedef struct TavoTimer TavoTimer;

// Interval, 20 minutes; 20/5 minutes, 3 cycles; intervals on, autostart and
// demo mode off.
extern const TavoTimerConfig tavo_timer_config_default;
// "Off", "Simple", "Interval"; "Idle", "Work", "Rest".
extern const char* const tavo_timer_mode_names[TavoTimerModeMax];
extern const char* const tavo_timer_state_names[TavoTimerStateMax];

const char* const* tavo_timer_get_mode_names(void);
const char* tavo_timer_get_mode_name(TavoTimerMode mode);
const char* tavo_timer_get_state_name(TavoTimerState state);

// Starts the engine thread; returns once it takes requests.
TavoTimer* tavo_timer_alloc(void);
// Stops the engine's loop, waits for its thread to end, frees everything.
void tavo_timer_free(TavoTimer* timer);

// The blocking calls. Each returns after the engine has handled it.
void tavo_timer_start(TavoTimer* timer);
void tavo_timer_stop(TavoTimer* timer);
void tavo_timer_toggle(TavoTimer* timer);
void tavo_timer_skip(TavoTimer* timer);
void tavo_timer_add_time(TavoTimer* timer, int32_t time_mn);
TavoTimerState tavo_timer_get_state(TavoTimer* timer);
void tavo_timer_get_time(TavoTimer* timer, TavoTimerTime* time);
void tavo_timer_get_cycles(TavoTimer* timer, TavoTimerCycles* cycles);
void tavo_timer_get_config(TavoTimer* timer, TavoTimerConfig* config);
void tavo_timer_set_config(TavoTimer* timer, const TavoTimerConfig* config);
// A null callback silences the engine.
void tavo_timer_set_callback(TavoTimer* timer, TavoTimerCallback callback, void* context);
