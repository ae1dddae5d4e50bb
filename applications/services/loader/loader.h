// The loader: the service that runs at most one application at a time.
//
// How it works. The service thread "LoaderSrv" publishes the record "loader",
// runs every start hook in a thread of its own and waits for all of them,
// then serves requests from a one-slot queue in its event loop. Each call
// below puts a message into that queue and waits until the loader has
// answered it, so requests are served one at a time, in order, and a call
// made while the hooks still run returns only after they have all returned.
// An application is found by its name or its appid (exact match) in the
// settings, system, debug and main tables, in that order; it runs in a
// thread sized by its row, with the loader's own copy of its arguments. When
// that thread has ended the loader frees it and publishes Stopped; until
// then the slot counts as taken and a start is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "containers/pipe.h"
#include "kova/core/pubsub.h"
#include "kova/core/string.h"
#include "kova/core/thread.h"

#define RECORD_LOADER "loader"

// A row of the build-time tables (the start-up's services, the
// applications the loader may start).
typedef enum : uint8_t {
  TessandInternalApplicationFlagDefault = 0,
  TessandInternalApplicationFlagInsomniaSafe = 1,
} TessandInternalApplicationFlag;

typedef struct {
  KovaThreadCallback app;
  const char* name;
  const char* appid;
  size_t stack_size;
  TessandInternalApplicationFlag flags;
} TessandInternalApplication;

typedef void (*TessandInternalOnStartHook)(void);

typedef struct Loader Loader;

typedef enum : uint8_t {
  LoaderStatusOk = 0,
  LoaderStatusErrorAppStarted = 1,
  LoaderStatusErrorAppNotRunning = 2,
  LoaderStatusErrorUnknownApp = 3,
  LoaderStatusErrorInternal = 4,
} LoaderStatus;

typedef enum : uint8_t {
  LoaderEventTypeApplicationBeforeLoad = 0,  // in the loader's thread, before the app's thread exists
  LoaderEventTypeApplicationLoadFailed = 1,  // never published
  LoaderEventTypeApplicationStopped = 2,     // after the app's thread has been freed
} LoaderEventType;

typedef struct {
  LoaderEventType type;
} LoaderEvent;

// Starts the application whose name or appid is `name`; `args` (may be null;
// empty counts as none) is copied. `error_message`, if given, receives the
// reason of a refusal or "App started".
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, KovaString* error_message);
// Sends KovaSignalExit to the running application and returns at once: Ok
// when it accepted, ErrorInternal when it has no signal callback or refused
// (it keeps running), ErrorAppNotRunning when nothing runs. The Stopped
// event tells when it has ended.
LoaderStatus loader_stop(Loader* loader);
// True while an application runs (until its Stopped event).
bool loader_is_locked(Loader* loader);
// The running application's name into `name`; false (and `name` untouched)
// when nothing runs.
bool loader_get_application_name(Loader* loader, KovaString* name);
// The running application's signal callback's answer; false when nothing
// runs or it has no callback.
bool loader_send_signal(Loader* loader, uint32_t signal, void* arg);
// The LoaderEvent channel. Its subscribers run in the loader's thread and
// must not call the loader back from there (it would wait on itself).
KovaPubSub* loader_get_pubsub(Loader* loader);

// The service's thread body (row "LoaderSrv" of the service table).
int32_t loader_srv(void* context);

// The console command "loader" (open <app> [args] | kill).
void loader_cli_command(PipeSide* pipe, KovaString* args, void* context);

// The tables the loader reads: the start-up hands the build's own to
// loader_set_tables; tests that bring applications and hooks of their own
// hand a LoaderTables to loader_set_tables_for_tests, which go first. Both
// before the loader's thread starts: the loader takes the pointer once, at
// its start, and reads the tables through it from then on.
typedef struct {
  const TessandInternalApplication* rows;
  size_t count;
} LoaderAppTable;

typedef struct {
  const LoaderAppTable* app_tables;  // in search order
  size_t app_table_count;
  const TessandInternalOnStartHook* hooks;
  size_t hook_count;
  const char* autorun_app_name;      // empty: none
  const LoaderAppTable* debug_apps;  // the settings' list of them; null: none
} LoaderTables;

// Null goes back to the build's tables. The tables must outlive the loader.
void loader_set_tables_for_tests(const LoaderTables* tables);
void loader_set_tables(const LoaderTables* tables);
// The debug applications of the build's tables (empty before the start-up
// handed them over).
LoaderAppTable loader_get_debug_apps(void);
// A start hook of the platform's own (the simulator's), run after the
// tables' hooks, in the order added (once each); before the loader's
// thread starts.
void loader_add_start_hook(TessandInternalOnStartHook hook);
