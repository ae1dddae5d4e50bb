// The desktop's record.
#pragma once

#include "desktop/desktop.h"
#include "desktop/desktop_overlay.h"
#include "input/input.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/message_queue.h"
#include "kova/core/semaphore.h"
#include "kova/core/string.h"
#include "loader/loader.h"

// Up and Down have the same values, 0 and 1, as in DesktopOverlayTransitionType, so keep the two
// enums in step.
typedef enum : uint8_t {
  DesktopSwitchDirectionUp = 0,
  DesktopSwitchDirectionDown = 1,
} DesktopSwitchDirection;

// An empty `args` means no arguments.
typedef struct {
  KovaString* name;
  KovaString* args;
} DesktopStartRequest;

// Holds plain pointers and owns no text, unlike a request, whose two strings are objects of their
// own.
typedef struct {
  const char* name;
  const char* args;  // null: none
} DesktopDefaultApp;

struct Desktop {
  KovaEventLoop* event_loop;
  KovaSemaphore* exit_semaphore;
  KovaMessageQueue* input_queue;  // switch positions, one byte each
  // The queue carries only pointers: a request taken out or dropped still has its record and both
  // strings to be freed.
  KovaMessageQueue* start_queue;  // DesktopStartRequest*
  KovaEventLoopTimer* switch_timer;
  KovaEventLoopTimer* start_timer;
  KovaString* error_message;
  Loader* loader;
  DesktopOverlay* overlay;
  DesktopStartRequest* current_request;
  InputSwitchPosition switch_pos;
  DesktopSwitchDirection switch_direction;
  bool pin_current_app;
};
