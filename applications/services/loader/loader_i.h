// The loader's internals: the record, its messages and their handlers.
#pragma once

#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "kova/core/thread.h"
#include "loader/loader.h"

typedef struct {
  char* args;          // the loader's heap copy of the launch arguments, or null
  KovaThread* thread;  // the running application, null, or the lock marker
  bool insomniac;      // the loader holds one insomnia count for it
} LoaderAppData;

struct Loader {
  KovaEventLoop* event_loop;
  KovaMessageQueue* queue;
  KovaPubSub* pubsub;
  LoaderAppData app;
  const LoaderTables* tables;
};

typedef enum : uint8_t {
  LoaderMessageTypeStart = 0,
  LoaderMessageTypeStop = 1,
  LoaderMessageTypeAppClosed = 2,
  LoaderMessageTypeLock = 3,
  LoaderMessageTypeUnlock = 4,
  LoaderMessageTypeIsLocked = 5,
  LoaderMessageTypeGetApplicationName = 6,
  LoaderMessageTypeSendCustomSignal = 7,
  LoaderMessageTypeMax = 8,
} LoaderMessageType;

typedef struct {
  const char* name;
  const char* args;
  KovaString* error_message;
} LoaderMessageStart;

typedef struct {
  uint32_t signal;
  void* arg;
} LoaderMessageCustomSignal;

typedef struct {
  KovaApiLock api_lock;  // null: nobody waits for the answer
  LoaderMessageType type;
  union {
    LoaderMessageStart start;
    LoaderMessageCustomSignal custom_signal;
    KovaString* application_name;
  };
  union {
    LoaderStatus* status_value;
    bool* bool_value;
  };
} LoaderMessage;

typedef void (*LoaderHandler)(Loader* loader, LoaderMessage* message);

// Indexed by LoaderMessageType.
extern const LoaderHandler loader_handlers[LoaderMessageTypeMax];

void loader_start_handler(Loader* loader, LoaderMessage* message);
void loader_stop_handler(Loader* loader, LoaderMessage* message);
void loader_app_closed_handler(Loader* loader, LoaderMessage* message);
void loader_lock_handler(Loader* loader, LoaderMessage* message);
void loader_unlock_handler(Loader* loader, LoaderMessage* message);
void loader_is_locked_handler(Loader* loader, LoaderMessage* message);
void loader_do_get_application_name(Loader* loader, LoaderMessage* message);
void loader_do_send_custom_signal(Loader* loader, LoaderMessage* message);

// The first row, in search order, whose name or else appid equals `name`.
const TessandInternalApplication* loader_find_application_by_name(const Loader* loader, const char* name);
